#pragma once

#include <QRectF>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "pdf/PDFMarkupVocabulary.hpp"
#include "pdf/PDFNotes.hpp"

namespace tessaril::platform {
class Clock;
class DelayedCall;
class SerialExecutor;
}  // namespace tessaril::platform

// The one save queue that writes markup and sticky-note edits into the user's PDF files. Edits are made on the
// live document the view shows; their change records come here, wait 150 ms so a burst becomes one write, and
// are replayed on a fresh copy of the file opened on the queue's own thread. The copy is written next to the
// file as ".tessaril-markup-<UUID>.part", given the file's mode and user.* attributes, synced, read back and
// compared, then renamed over the file. Files we may not or should not rewrite (read-only, signed, needing a
// password, forbidding annotation edits, readable only by repair) are never touched: the batch stays pending
// and the editor hears of it through its callback on the main thread.
namespace tessaril::pdf {

struct PDFMarkupMutation {
    int pageIndex = 0;
    PDFMarkupTool tool = PDFMarkupTool::highlight;
    PDFMarkupColor color = PDFMarkupColor::yellow;
    PDFUnderlineStyle underlineStyle = PDFUnderlineStyle::straight;
    QRectF bounds;
    std::vector<QRectF> rects;
    std::optional<QString> name;
    bool removesAnnotation = false;
    std::optional<PDFNoteMutation> note;
};

// Why a file cannot be rewritten (a save's first check); empty when it can. Also used by the view to explain
// the alert.
enum class PDFSaveRefusal { none, unreadable, notRegular, readOnly, needsPassword, annotationsLocked, signedFile, damaged };
PDFSaveRefusal checkWritablePDF(const QString& path);

class PDFMarkupPersistence {
public:
    using Callback = std::function<void()>;

    static PDFMarkupPersistence& shared();
    // A private queue (tests): its own thread and clock.
    explicit PDFMarkupPersistence(const platform::Clock& clock, std::chrono::milliseconds delay = std::chrono::milliseconds(150));
    ~PDFMarkupPersistence();
    PDFMarkupPersistence(const PDFMarkupPersistence&) = delete;
    PDFMarkupPersistence& operator=(const PDFMarkupPersistence&) = delete;

    void enqueue(std::vector<PDFMarkupMutation> changes, const QString& filePath, Callback onSaveError);
    // Rewrites the colours of the app's own markup written in older colours (no pending batch involved).
    void saveColorRefresh(const QString& filePath, Callback onSaveError);
    // Writes everything pending; the completion (main thread) hears whether all saves succeeded and which
    // files failed.
    void flushPendingSaves(std::function<void(bool ok, QStringList failedFiles)> completion);
    bool hasPendingChanges(const QString& filePath);

    // For tests: waits until the queue has run everything posted so far; how many files it renamed into place.
    void waitUntilIdle();
    int completedWrites() const;

private:
    struct Batch {
        std::vector<PDFMarkupMutation> changes;
        Callback onSaveError;
    };
    bool savePendingChanges(const QString& path);
    void scheduleSave(const QString& path);

    const platform::Clock& clock_;
    std::chrono::milliseconds delay_;
    // Touched on the queue's thread only.
    std::map<QString, Batch> pending_;
    std::set<QString> scheduled_;
    // Timers per file; made on the queue, kept until the queue ends.
    std::map<QString, std::unique_ptr<platform::DelayedCall>> timers_;
    mutable std::mutex countMutex_;
    int completedWrites_ = 0;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<platform::SerialExecutor> queue_;  // last: stopped first
};

// Replays changes on the file at `path` and writes it in place safely (used by the queue; exposed for the
// benchmark). Returns false, leaving the file untouched, when the file is refused or anything fails.
bool rewritePDFWithChanges(const QString& path, const std::vector<PDFMarkupMutation>& changes);
// Rewrites the colours of the app's own markup in the file; true when written or nothing needed changing.
bool rewritePDFColorRefresh(const QString& path);

}  // namespace tessaril::pdf
