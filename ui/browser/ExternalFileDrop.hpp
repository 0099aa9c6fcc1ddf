#pragma once

// One drop from another application whose files exist only once they are written for us (a browser's
// picture: the drag carries its bytes, no file). Each such file promise is received into its own folder
// "item-<index>" of a private staging folder, on a queue of the batch's own; a group counts the files still
// expected, and once it is empty the creator's completion runs on the main thread with what arrived and what
// failed. The staging folder is the creator's to make and the import's to remove.

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaril::ui::browser {

namespace ExternalFileDrop {

// The reader a promise reports each of its files to: the file written, or the error that stopped it.
using PromiseReader = std::function<void(const std::filesystem::path& file, std::exception_ptr error)>;

struct FilePromise {
    std::vector<std::string> fileNames;  // the names it announces (may be none)
    // Writes the promised files into `folder`, calling `reader` once per announced file (once when none).
    std::function<void(const std::filesystem::path& folder, const PromiseReader& reader)> receive;
};

// Counts the files still expected; notifications registered for the main thread run once it is empty.
class DropGroup {
public:
    void enter();
    void leave();
    void notify(QObject* context, std::function<void()> block);

private:
    std::mutex mutex_;
    int count_ = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting_;
};

class Batch {
public:
    Batch();
    // The readers hold the batch, so the last of them may release it on the queue's own thread: the queue
    // is then handed to the main thread to end, never waited on from inside itself.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    const std::filesystem::path stagingDirectory;  // <temp>/tessaril-drop-<uuid>, not created here
    QThreadPool* const operationQueue;              // "Tessaril photo drop reception"
    DropGroup group;
    std::mutex lock;  // guards urls and failures
    std::vector<std::filesystem::path> urls;
    std::vector<std::string> failures;

    void appendFailure(const std::string& message);
    void appendURL(const std::filesystem::path& url);
    // The reader of every promised file, on the operation queue: records the file or the promise's failure
    // ("files.photoError", counting promises from 1), then leaves the group once.
    void promiseReceived(const std::filesystem::path& file, std::exception_ptr error, int index);
    // Both lists, read under the lock.
    std::pair<std::vector<std::filesystem::path>, std::vector<std::string>> received();
};

// Starts receiving every promise into its own folder of the batch's staging folder; returns at once.
void receivePromises(const std::vector<FilePromise>& promises, const std::shared_ptr<Batch>& batch);

}  // namespace ExternalFileDrop

}  // namespace tessaril::ui::browser
