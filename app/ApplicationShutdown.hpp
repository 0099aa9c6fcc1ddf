#pragma once

namespace tessaril {

// Ends, on the main thread, what would otherwise outlive the application object: the media players the
// shared audio settings keep (their threads use Qt Multimedia's backend, which goes with the process), the
// jobs of Qt's global thread pool (page pictures and previews post their results to the application) and
// the events and deletions already posted. Called after the event loop and the shell's teardown, while the
// window and the QApplication still exist.
void endWorkThatNeedsTheApplication();

}  // namespace tessaril
