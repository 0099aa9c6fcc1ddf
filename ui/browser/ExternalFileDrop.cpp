/*
 * Receives promised files on the batch's own thread pool and gathers their paths and error
 * messages under a lock. receivePromises enters the group for each expected file and then queues
 * one job per promise; each accepted report goes through promiseReceived, which records the result
 * before it leaves the group. Each job holds the batch by shared pointer, so the batch outlives
 * its readers. A completion belongs after receivePromises has returned: notify on a group that is
 * still empty posts its block at once.
 */
#include "ui/browser/ExternalFileDrop.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "localization/L10n.hpp"
#include "platform/Paths.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::ui::browser::ExternalFileDrop {

namespace fs = std::filesystem;

void DropGroup::enter() {
    std::lock_guard guard(mutex_);
    ++count_;
}

void DropGroup::leave() {
    // The blocks are moved out under the mutex and posted after it is released, so each is posted
    // once and no posting happens while the mutex is held.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> ready;
    {
        std::lock_guard guard(mutex_);
        if (count_ > 0) --count_;
        if (count_ == 0) ready.swap(waiting_);
    }
    for (auto& [context, block] : ready)
        if (context) QMetaObject::invokeMethod(context, std::move(block), Qt::QueuedConnection);
}

void DropGroup::notify(QObject* context, std::function<void()> block) {
    {
        std::lock_guard guard(mutex_);
        if (count_ > 0) {
            waiting_.emplace_back(context, std::move(block));
            return;
        }
    }
    // Queued even when nothing is expected, so the block never runs inside the caller's own call.
    QMetaObject::invokeMethod(context, std::move(block), Qt::QueuedConnection);
}

Batch::Batch()
    : stagingDirectory(platform::temporaryDirectory() / ("tessaril-drop-" + platform::randomUUID())),
      operationQueue(new QThreadPool) {
    operationQueue->setObjectName(QStringLiteral("Tessaril photo drop reception"));
    operationQueue->setThreadPriority(QThread::HighPriority);  // user-initiated
}

Batch::~Batch() {
    QThreadPool* queue = operationQueue;
    auto* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread()) {
        delete queue;  // waits for readers still running elsewhere
        return;
    }
    // The lambda takes the raw pointer, not the batch, because the batch is already gone when the
    // main thread runs it.
    QMetaObject::invokeMethod(application, [queue] { delete queue; }, Qt::QueuedConnection);
}

void Batch::appendFailure(const std::string& message) {
    std::lock_guard guard(lock);
    failures.push_back(message);
}

void Batch::appendURL(const fs::path& url) {
    std::lock_guard guard(lock);
    urls.push_back(url);
}

void Batch::promiseReceived(const fs::path& file, std::exception_ptr error, int index) {
    if (error) {
        const std::vector<std::string> arguments{std::to_string(index + 1), L10n::userMessage(error)};
        appendFailure(L10n::fillPlaceholders(
            L10n::localizedTemplate("files.photoError", L10n::currentLanguageCode(), arguments), arguments));
    } else {
        appendURL(file);
    }
    // Leaving comes last: it may empty the group and release a completion that reads the lists, so
    // this result must already be in them.
    group.leave();
}

std::pair<std::vector<fs::path>, std::vector<std::string>> Batch::received() {
    std::lock_guard guard(lock);
    return {urls, failures};
}

void receivePromises(const std::vector<FilePromise>& promises, const std::shared_ptr<Batch>& batch) {
    for (size_t i = 0; i < promises.size(); ++i) {
        const int index = int(i);
        // A folder per promise keeps two promises that announce the same file name from
        // overwriting each other.
        const fs::path folder = batch->stagingDirectory / ("item-" + std::to_string(index));
        std::error_code failed;
        fs::create_directories(folder, failed);
        if (failed) {
            const std::vector<std::string> arguments{
                std::to_string(index + 1),
                L10n::userMessage(std::make_exception_ptr(fs::filesystem_error("create_directories", folder, failed)))};
            batch->appendFailure(L10n::fillPlaceholders(
                L10n::localizedTemplate("files.photoError", L10n::currentLanguageCode(), arguments), arguments));
            // This promise has not entered the group yet, so skipping it leaves nothing to wait
            // for, and the other promises go on.
            continue;
        }
        const size_t expected = std::max<size_t>(promises[i].fileNames.size(), 1);
        // Entered here rather than in the job, so the count is complete before any reader can
        // leave and before the caller registers its completion.
        for (size_t n = 0; n < expected; ++n) batch->group.enter();
        auto receive = promises[i].receive;
        batch->operationQueue->start([batch, receive, folder, index, expected] {
            // Every expected file leaves the group exactly once, even when the promise throws half way.
            auto reported = std::make_shared<std::atomic<size_t>>(0);
            // fetch_add returns the count before this report: with 2 expected, the reports that
            // see 0 and 1 pass and a third is dropped, as its leave would use up another promise's
            // place in the group.
            const PromiseReader reader = [batch, index, expected, reported](const fs::path& file, std::exception_ptr error) {
                if (reported->fetch_add(1) >= expected) return;
                batch->promiseReceived(file, error, index);
            };
            try {
                if (!receive) throw std::runtime_error("nothing was promised");
                receive(folder, reader);
            } catch (...) {
                // Files not yet reported all get this error: with 3 expected and 1 reported before
                // the throw, the reader runs twice more.
                const auto error = std::current_exception();
                while (*reported < expected) reader({}, error);
            }
        });
    }
}

}  // namespace tessaril::ui::browser::ExternalFileDrop
