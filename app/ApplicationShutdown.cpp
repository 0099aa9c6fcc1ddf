#include "app/ApplicationShutdown.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>

#include "app/documents/MediaAudioSettings.hpp"

namespace tessaril {

namespace {

void drainGlobalThreadPool() {
    QThreadPool::globalInstance()->clear();
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace

void endWorkThatNeedsTheApplication() {
    MediaAudioSettings::shared().releaseAllPlayers();
    drainGlobalThreadPool();
    // Results the pool posted run now (a page picture may ask for one more render), then whatever that
    // started ends too, and the deferred deletions (players, previews) happen while Qt is whole.
    QCoreApplication::sendPostedEvents();
    drainGlobalThreadPool();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tessaril
