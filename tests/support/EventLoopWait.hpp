#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tessaril::test {

// Runs the event loop until `done` holds, and gives up after `limitMs` so that a broken component cannot
// hang a suite. Returns whether `done` holds. A safety limit, not a timing check.
template <typename Condition>
bool runEventsUntil(Condition done, int limitMs = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace tessaril::test
