#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <utility>

// Publishing results of background work on the Qt main thread: the interface half of the concurrency
// kit. Core code runs on workers and actors; the interface hands their results back through these calls.
namespace tessaril {

// Runs `work` on the main thread's event loop, after the events already queued. Callable from any thread.
template <typename Work>
void publishOnMainThread(Work&& work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<Work>(work), Qt::QueuedConnection);
}

// The same, bound to `context`: when the object is destroyed before the call runs, the call is dropped.
template <typename Work>
void publishOnMainThread(QObject* context, Work&& work) {
    QMetaObject::invokeMethod(context, std::forward<Work>(work), Qt::QueuedConnection);
}

}  // namespace tessaril
