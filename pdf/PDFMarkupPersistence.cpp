/*
 * Writes markup and note changes into PDF files, replacing a file only with a copy that was read
 * back first. enqueue gathers changes per path, a timer started by the first of them posts
 * savePendingChanges, and that applies the whole batch through rewritePDFWithChanges. There the
 * file is opened strictly, changed in memory, written beside the original and renamed over it; a
 * batch that fails is kept for the next change or flush. The pending batches, schedule marks and
 * timers are touched only on the serial queue, which also keeps two saves of one instance from
 * overlapping. Callbacks go to the application's thread.
 */
#include "pdf/PDFMarkupPersistence.hpp"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "pdf/PDFAnnotationFile.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFTextMarkupWriter.hpp"
#include "platform/Clock.hpp"
#include "platform/Concurrency.hpp"
#include "platform/DelayedCall.hpp"
#include "platform/Uuid.hpp"

namespace tessaril::pdf {

namespace {

// Shared by writeInPlace, which names its copies with it, and removeStaleParts, which deletes by
// it: both must keep the same pattern. The leading dot hides the copy, so listing needs
// QDir::Hidden.
constexpr const char* kPartPrefix = ".tessaril-markup-";

// Owns one descriptor and closes it on every return path; copying is ruled out because two owners
// would close the same number twice.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

void onMainThread(const std::function<void()>& action) {
    if (!action) return;
    if (auto* app = QCoreApplication::instance()) {
        // Queued even when already on that thread, so an action never runs inside the code that
        // reports it. Without an application object the action is dropped.
        QMetaObject::invokeMethod(app, action, Qt::QueuedConnection);
    }
}

// Write permission from the mode bits alone: the superuser may write anything, but a file its owner marked
// read-only is still not ours to replace.
bool modeAllowsWriting(const struct stat& st) {
    // The first class that fits decides, as in the kernel: with mode 0464 the owner is refused
    // although the group may write.
    if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
    if (st.st_gid == ::getegid()) return (st.st_mode & S_IWGRP) != 0;
    if (::geteuid() == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

// A signature field with a value, or the document's signature flags, means a rewrite would break a signature.
bool isSigned(QPDF& pdf) {
    auto acroForm = pdf.getRoot().getKey("/AcroForm");
    if (!acroForm.isDictionary()) return false;
    auto flags = acroForm.getKey("/SigFlags");
    // Only the lowest flag counts here: 1 and 3 mean signed, while 2 alone goes on to the fields.
    if (flags.isInteger() && (flags.getIntValue() & 1) != 0) return true;
    auto fields = acroForm.getKey("/Fields");
    if (!fields.isArray()) return false;
    std::vector<QPDFObjectHandle> stack;
    for (int i = 0; i < fields.getArrayNItems() && i < 10000; ++i) stack.push_back(fields.getArrayItem(i));
    int visited = 0;
    // The count ends the walk even when a damaged file has /Kids pointing back to a parent.
    while (!stack.empty() && ++visited < 100000) {
        auto field = stack.back();
        stack.pop_back();
        if (!field.isDictionary()) continue;
        auto type = field.getKey("/FT");
        if (type.isName() && type.getName() == "/Sig" && !field.getKey("/V").isNull()) return true;
        auto kids = field.getKey("/Kids");
        if (kids.isArray()) {
            for (int i = 0; i < kids.getArrayNItems() && i < 10000; ++i) stack.push_back(kids.getArrayItem(i));
        }
    }
    return false;
}

// Opens the file strictly: no symlink, a regular file, no password, no repair.
struct OpenedPDF {
    // Set only when refusal is none, so callers can test this pointer alone.
    std::unique_ptr<QPDF> pdf;
    // Taken from the opened descriptor; writeInPlace uses it for the mode and to recognise the
    // file again.
    struct stat st {};
    PDFSaveRefusal refusal = PDFSaveRefusal::none;
};

OpenedPDF openStrict(const QString& path) {
    OpenedPDF result;
    const QByteArray local = QFile::encodeName(path);
    // With O_NOFOLLOW the open fails on a symlink as the last part of the path, which is reported
    // as unreadable. The checks below use this descriptor rather than the path, so they describe
    // the file that is actually read.
    FileDescriptor fd(::open(local.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        result.refusal = PDFSaveRefusal::unreadable;
        return result;
    }
    if (::fstat(fd.fd, &result.st) != 0 || !S_ISREG(result.st.st_mode)) {
        result.refusal = PDFSaveRefusal::notRegular;
        return result;
    }
    if (!modeAllowsWriting(result.st)) {
        result.refusal = PDFSaveRefusal::readOnly;
        return result;
    }
    // Duplicated because there are two owners: qpdf closes the FILE it is given, and fd closes its
    // own descriptor.
    FILE* file = ::fdopen(::dup(fd.fd), "rb");
    if (file == nullptr) {
        result.refusal = PDFSaveRefusal::unreadable;
        return result;
    }
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    // Without this qpdf would rebuild a broken cross-reference table and go on, and the save would
    // then write its guess over the user's file.
    pdf->setAttemptRecovery(false);
    try {
        pdf->processFile(local.constData(), file, true, "");
    } catch (const QPDFExc& e) {
        result.refusal = e.getErrorCode() == qpdf_e_password ? PDFSaveRefusal::needsPassword : PDFSaveRefusal::damaged;
        return result;
    } catch (const std::exception&) {
        result.refusal = PDFSaveRefusal::damaged;
        return result;
    }
    try {
        // Walking every object finds damage that only a repair could read past.
        pdf->getAllObjects();
        QPDFPageDocumentHelper(*pdf).getAllPages();
        // Suppressed warnings aren't printed but are still collected. The test must follow the two
        // walks above, since qpdf reads objects lazily and reports damage only when it meets it.
        if (pdf->anyWarnings()) {
            result.refusal = PDFSaveRefusal::damaged;
            return result;
        }
        if (pdf->isEncrypted() && !pdf->allowModifyAnnotation()) {
            result.refusal = PDFSaveRefusal::annotationsLocked;
            return result;
        }
        if (isSigned(*pdf)) {
            result.refusal = PDFSaveRefusal::signedFile;
            return result;
        }
    } catch (const std::exception&) {
        result.refusal = PDFSaveRefusal::damaged;
        return result;
    }
    result.pdf = std::move(pdf);
    return result;
}

// Clears copies left by a save that was cut off before its rename or clean-up. It takes every
// matching file in the folder, whichever PDF it was for, so no other save may be running in that
// folder.
void removeStaleParts(const QString& folder) {
    QDir dir(folder);
    const auto names = dir.entryList({QString::fromLatin1(kPartPrefix) + QStringLiteral("*.part")},
                                     QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) ::unlink(QFile::encodeName(dir.filePath(name)).constData());
}

void copyUserAttributes(int from, int to) {
    std::vector<char> names(4096);
    ssize_t size = ::flistxattr(from, names.data(), names.size());
    // ERANGE means the buffer was too small: the size is asked for and the call repeated. Values
    // below are read the same way.
    if (size < 0 && errno == ERANGE) {
        size = ::flistxattr(from, nullptr, 0);
        if (size <= 0) return;
        names.resize(static_cast<size_t>(size));
        size = ::flistxattr(from, names.data(), names.size());
    }
    if (size <= 0) return;
    // The names lie one after another, each ended by a zero byte: for "user.a" and "user.bc" the
    // offsets are 0 and 7, and the loop ends at 15.
    for (ssize_t offset = 0; offset < size;) {
        const std::string name(names.data() + offset);
        offset += static_cast<ssize_t>(name.size()) + 1;
        // Other namespaces belong to the system and are not carried over.
        if (name.rfind("user.", 0) != 0) continue;
        std::vector<char> value(256);
        ssize_t length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (length < 0 && errno == ERANGE) {
            length = ::fgetxattr(from, name.c_str(), nullptr, 0);
            if (length < 0) continue;
            value.resize(static_cast<size_t>(length));
            length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        }
        // Length 0 is a valid empty value and is copied. A failed copy is passed over, as
        // attributes are no reason to lose the save.
        if (length >= 0) ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(length), 0);
    }
}

// Writes the changed copy next to the file and renames it into place after checking it.
bool writeInPlace(QPDF& pdf, const QString& path, const struct stat& original) {
    const QFileInfo info(path);
    // The copy goes into the same folder because rename can't cross file systems. It has to be a
    // separate file, too: qpdf still reads streams from the original while it writes.
    const QString folder = info.absolutePath();
    const QString part = QDir(folder).filePath(QString::fromLatin1(kPartPrefix) +
                                               QString::fromStdString(platform::randomUUIDUppercase()) +
                                               QStringLiteral(".part"));
    const QByteArray partLocal = QFile::encodeName(part);
    const QByteArray pathLocal = QFile::encodeName(path);
    // For every failure before the rename: removes the copy and leaves the original as it was.
    auto fail = [&] {
        ::unlink(partLocal.constData());
        return false;
    };
    try {
        QPDFWriter writer(pdf, partLocal.constData());
        writer.setDecodeLevel(qpdf_dl_none);  // streams are copied as they are
        writer.setCompressStreams(false);
        writer.setPreserveEncryption(true);
        writer.write();
    } catch (const std::exception&) {
        return fail();
    }
    {
        // The inner block closes both descriptors before the copy is read back. If the original
        // can't be opened, only its attributes are skipped.
        FileDescriptor source(::open(pathLocal.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        FileDescriptor copy(::open(partLocal.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (copy.fd < 0) return fail();
        ::fchmod(copy.fd, original.st_mode & 07777);
        if (source.fd >= 0) copyUserAttributes(source.fd, copy.fd);
        // The data must be on disk before the rename, or a power loss could leave the file's name
        // on an incomplete copy.
        if (::fsync(copy.fd) != 0) return fail();
    }
    // Read the copy back before it replaces anything.
    try {
        QPDF check;
        check.setSuppressWarnings(true);
        check.setAttemptRecovery(false);
        check.processFile(partLocal.constData());
        // A copy that parses but has lost or gained pages is rejected as well.
        if (QPDFPageDocumentHelper(check).getAllPages().size() != QPDFPageDocumentHelper(pdf).getAllPages().size())
            return fail();
    } catch (const std::exception&) {
        return fail();
    }
    // The file must still be the one we read.
    struct stat now {};
    // Inode and device show whether the path still names the file openStrict read. lstat doesn't
    // follow links, so a symlink put in its place counts as a change.
    if (::lstat(pathLocal.constData(), &now) != 0 || now.st_ino != original.st_ino || now.st_dev != original.st_dev)
        return fail();
    if (::rename(partLocal.constData(), pathLocal.constData()) != 0) return fail();
    FileDescriptor dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself durable. Its result is ignored because the new file is already in
    // place.
    if (dir.fd >= 0) ::fsync(dir.fd);
    return true;
}

// Does a stored annotation match a removal by name, or by kind, place and colour?
bool matchesRemoval(const PDFAnnotation& a, const PDFMarkupMutation& change) {
    // A matching name settles it, whatever the kind or place. Otherwise the kind and colour must
    // agree, and either the line rectangles or the bounds.
    if (change.name && a.name && *a.name == *change.name) return true;
    const QString type = normalizedSubtype(a.subtype);
    QString wanted;
    switch (change.tool) {
        case PDFMarkupTool::highlight: wanted = QStringLiteral("highlight"); break;
        case PDFMarkupTool::strikeOut: wanted = QStringLiteral("strikeout"); break;
        case PDFMarkupTool::underline:
            wanted = change.underlineStyle == PDFUnderlineStyle::squiggly ? QStringLiteral("squiggly") : QStringLiteral("underline");
            break;
    }
    if (type != wanted) return false;
    const bool rectsMatch = lineRectsMatch(markupLineRects(a), change.rects);
    // Each of x, y, width and height may differ by up to 2.5 points: x 100 matches 102 but not
    // 103. A squiggly shown at y 96, height 20 and stored at y 100, height 12 is 4 and 8 off, so
    // it matches only once the added room is taken away below.
    const auto near = [&](const QRectF& y) {
        const QRectF& x = a.bounds;
        return std::abs(x.x() - y.x()) <= 2.5 && std::abs(x.y() - y.y()) <= 2.5 && std::abs(x.width() - y.width()) <= 2.5 &&
               std::abs(x.height() - y.height()) <= 2.5;
    };
    // A squiggly underline read from a file is shown 4 points taller at the bottom and at the top than the file
    // keeps it, to make room for its wave.
    const bool boundsMatch = near(change.bounds) || (wanted == u"squiggly" && near(change.bounds.adjusted(0, 4, 0, -4)));
    if (!rectsMatch && !boundsMatch) return false;
    // Compared as the nearest markup colour, so slightly different components still agree. An
    // annotation without a colour can match by name only.
    return a.color && nearestMarkupColor(*a.color) == change.color;
}

}  // namespace

// Runs the checks of a real save without writing. The save opens the file again, so its answer may
// differ if the file has changed by then.
PDFSaveRefusal checkWritablePDF(const QString& path) { return openStrict(path).refusal; }

bool rewritePDFWithChanges(const QString& path, const std::vector<PDFMarkupMutation>& changes) {
    // All or nothing: the changes below are made to qpdf's objects in memory, and any return
    // before writeInPlace leaves the file untouched.
    removeStaleParts(QFileInfo(path).absolutePath());
    OpenedPDF opened = openStrict(path);
    if (!opened.pdf) return false;
    QPDF& pdf = *opened.pdf;
    try {
        auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const PDFMarkupMutation& change : changes) {
            // One page index out of range fails the whole batch, including changes already applied
            // in memory.
            if (change.pageIndex < 0 || change.pageIndex >= static_cast<int>(pages.size())) return false;
            auto page = pages[change.pageIndex].getObjectHandle();
            // A note takes precedence: with one set, the removal flag and the markup fields are
            // not looked at.
            if (change.note) {
                applyNoteMutation(pdf, page, *change.note, now);
            } else if (change.removesAnnotation) {
                // A removal that finds nothing means the file was changed elsewhere: the save fails and the
                // batch waits, rather than report a file as saved that still holds the mark.
                // The annotation the change names goes first: of two marks over the same words, the one the
                // view removed is the one the file loses, not the first of the pair.
                const std::vector<PDFAnnotation> annotations = readPageAnnotations(page);
                // The annotations were read again for this change, because earlier ones in the
                // batch may have shifted the positions in /Annots that fileIndex refers to.
                auto target = std::find_if(annotations.begin(), annotations.end(), [&](const PDFAnnotation& a) {
                    return change.name && a.name && *a.name == *change.name;
                });
                if (target == annotations.end())
                    target = std::find_if(annotations.begin(), annotations.end(),
                                          [&](const PDFAnnotation& a) { return matchesRemoval(a, change); });
                if (target == annotations.end()) return false;
                removeAnnotationAt(page, target->fileIndex, false);
            } else {
                appendMarkupAnnotation(pdf, page,
                                       PDFMarkupAnnotationFactory::makeAnnotation(change.tool, change.underlineStyle,
                                                                                  change.color, change.bounds,
                                                                                  change.rects, change.name));
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return writeInPlace(pdf, path, opened.st);
}

bool rewritePDFColorRefresh(const QString& path) {
    removeStaleParts(QFileInfo(path).absolutePath());
    OpenedPDF opened = openStrict(path);
    if (!opened.pdf) return false;
    bool changed = false;
    try {
        for (auto& pageHelper : QPDFPageDocumentHelper(*opened.pdf).getAllPages()) {
            auto page = pageHelper.getObjectHandle();
            // A handle to the page's own array, not a copy: replacing a key through it changes the
            // document that gets written.
            auto annots = page.getKey("/Annots");
            for (const PDFAnnotation& a : readPageAnnotations(page)) {
                const auto color = PDFTextMarkupWriter::refreshedMarkupColor(a);
                if (!color) continue;
                auto array = QPDFObjectHandle::newArray();
                // At most four decimals, with trailing zeros dropped.
                for (double v : {color->redF(), color->greenF(), color->blueF()})
                    array.appendItem(QPDFObjectHandle::newReal(v, 4, true));
                // Only the colour is replaced and the array keeps its length, so each fileIndex
                // stays right throughout the loop.
                annots.getArrayItem(a.fileIndex).replaceKey("/C", array);
                changed = true;
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    // With nothing to refresh the file isn't rewritten, and that counts as success.
    if (!changed) return true;
    return writeInPlace(*opened.pdf, path, opened.st);
}

// --- the queue ---

PDFMarkupPersistence& PDFMarkupPersistence::shared() {
    // Never destroyed, so its queue and timers don't meet the teardown of other statics at exit.
    // Batches still waiting at quit have to go through flushPendingSaves first.
    static auto* instance = new PDFMarkupPersistence(platform::systemClock());
    return *instance;
}

PDFMarkupPersistence::PDFMarkupPersistence(const platform::Clock& clock, std::chrono::milliseconds delay)
    : clock_(clock), delay_(delay), queue_(std::make_unique<platform::SerialExecutor>("com.tessaril.pdf-markup-save")) {}

PDFMarkupPersistence::~PDFMarkupPersistence() {
    // No new timers from here on; the timers go first (joining any that is posting to the queue), then the
    // queue finishes what it holds.
    stopping_ = true;
    std::map<QString, std::unique_ptr<platform::DelayedCall>> timers;
    // The swap runs on the queue because timers_ belongs to it; a scheduleSave that comes later
    // sees stopping_ and makes no timer. Batches whose timer hasn't fired are not written here.
    queue_->run([&] { timers.swap(timers_); });
    timers.clear();
    queue_.reset();
}

void PDFMarkupPersistence::enqueue(std::vector<PDFMarkupMutation> changes, const QString& filePath, Callback onSaveError) {
    queue_->post([this, changes = std::move(changes), filePath, onSaveError = std::move(onSaveError)]() mutable {
        auto it = pending_.find(filePath);
        // A batch keeps the callback of the change that opened it; callbacks passed with later
        // changes are dropped until that batch is saved.
        if (it == pending_.end()) it = pending_.emplace(filePath, Batch{{}, std::move(onSaveError)}).first;
        for (auto& change : changes) it->second.changes.push_back(std::move(change));
        // Only the first change since the last save attempt starts the timer. Later ones don't
        // push it back, so steady editing can't put off the save: with a delay of 2 s, changes at
        // 0 s and 1.5 s are both saved at about 2 s.
        if (scheduled_.insert(filePath).second) scheduleSave(filePath);
    });
}

void PDFMarkupPersistence::scheduleSave(const QString& path) {
    if (stopping_) return;
    // One timer per path, made on first use and kept for later saves.
    auto& timer = timers_[path];
    if (!timer) {
        timer = std::make_unique<platform::DelayedCall>(clock_, [this, path] {
            if (stopping_) return;
            // The timer only posts; the file work and the maps stay on the queue.
            queue_->post([this, path] { savePendingChanges(path); });
        });
    }
    timer->schedule(delay_);
}

bool PDFMarkupPersistence::savePendingChanges(const QString& path) {
    auto it = pending_.find(path);
    // Nothing to do counts as success, as when a timer fires after a flush has already saved its
    // batch.
    if (it == pending_.end()) return true;
    Batch batch = std::move(it->second);
    pending_.erase(it);
    // Cleared whatever the outcome, so after a failure the next change to this file starts a timer
    // again.
    scheduled_.erase(path);
    if (rewritePDFWithChanges(path, batch.changes)) {
        // The count is read from other threads without going through the queue, hence its own
        // lock.
        std::lock_guard lock(countMutex_);
        ++completedWrites_;
        return true;
    }
    // Kept for the next change or flush of this file; nothing was written.
    Callback callback = batch.onSaveError;
    // The callback was copied first because the batch is moved here. The entry erased above can't
    // have come back meanwhile, since enqueue's work runs on this same queue.
    pending_.emplace(path, std::move(batch));
    onMainThread(callback);
    return false;
}

void PDFMarkupPersistence::saveColorRefresh(const QString& filePath, Callback onSaveError) {
    // Takes its turn among the saves, so it never rewrites a file at the same time as one. It
    // isn't kept as a batch: a failure is reported and not tried again.
    queue_->post([this, filePath, onSaveError = std::move(onSaveError)] {
        if (rewritePDFColorRefresh(filePath)) return;
        onMainThread(onSaveError);
    });
}

void PDFMarkupPersistence::flushPendingSaves(std::function<void(bool, QStringList)> completion) {
    queue_->post([this, completion = std::move(completion)] {
        // The paths are copied first because savePendingChanges erases and reinserts entries of
        // pending_, which would break a loop over the map itself.
        std::vector<QString> paths;
        for (const auto& [path, batch] : pending_) paths.push_back(path);
        bool ok = true;
        QStringList failed;
        for (const QString& path : paths) {
            // A failure doesn't stop the loop; the remaining files still get their save, and the
            // failed paths are reported together.
            if (!savePendingChanges(path)) {
                ok = false;
                failed << path;
            }
        }
        if (completion) onMainThread([completion, ok, failed] { completion(ok, failed); });
    });
}

bool PDFMarkupPersistence::hasPendingChanges(const QString& filePath) {
    // Asked on the queue, so it waits for work posted before it, a running save included, and sees
    // every earlier enqueue.
    return queue_->run([&] { return pending_.count(filePath) > 0; });
}

// Returns once everything posted earlier has run. A batch whose timer hasn't fired yet is not
// waited for.
void PDFMarkupPersistence::waitUntilIdle() { queue_->run([] {}); }

// Counts batches written by savePendingChanges; colour refreshes and failed saves are not
// included.
int PDFMarkupPersistence::completedWrites() const {
    std::lock_guard lock(countMutex_);
    return completedWrites_;
}

}  // namespace tessaril::pdf
