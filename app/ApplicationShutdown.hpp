#pragma once

namespace tessaril {

// Ends, on the main thread, what would otherwise outlive the application object: the media players the
// shared audio settings keep (their threads use Qt Multimedia's backend, which goes with the process), the
// jobs of Qt's global thread pool (page pictures and previews post their results to the application) and
// the events and deletions already posted. Called after the event loop and the shell's teardown, while the
// window and the QApplication still exist.
void endWorkThatNeedsTheApplication();

// Ends the process with `status` once main's own objects (the window, the QApplication) are gone, without
// the exit-time destructors of the libraries' statics. Qt Multimedia keeps its sound server connection in
// one of them, and tears that connection down without the lock of the connection's own event thread, which
// goes on running: now and then that thread finds its event lists changed under it and libpulse aborts the
// process after a clean quit. Standard output and error are flushed first; the clean termination must
// already be recorded.
[[noreturn]] void endProcess(int status);

}  // namespace tessaril
