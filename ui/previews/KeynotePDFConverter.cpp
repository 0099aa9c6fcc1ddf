/*
 * Turns a slide deck into a PDF kept in a cache, rendering it in a web page only when no readable
 * cached PDF exists. A self-owning object carries each request: a worker looks up the cache and
 * reads the deck, the calling thread renders and snapshots the slides in batches, and a second
 * worker assembles the file and renames it into place. The callbacks run one after another, so the
 * object's state needs no lock, and the workers get copies of what they use. Each ending goes
 * through one finishing step that cleans up and reports.
 */
#include "ui/previews/KeynotePDFConverter.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extraction/OfficeConverter.hpp"
#include "extraction/TextSupport.hpp"
#include "platform/Paths.hpp"
#include "platform/PrivateFolders.hpp"
#include "ui/previews/KeynoteSlidePages.hpp"
#include "ui/previews/KeynoteWebRenderer.hpp"
#include "ui/previews/PresentationPreview.hpp"

namespace tessaril::ui::previews {

namespace {

// Slides shown and printed per snapshot: keeps the web view at four slide heights at most.
constexpr int kBatch = 4;

// Wraps an errno value, so that a failed open, stat or read carries its path and system code.
std::filesystem::filesystem_error fileError(const char* what, const std::filesystem::path& path, int code) {
    return std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

// The deck as one Base64 string (standard alphabet, no line breaks). A package folder is no file and fails.
QByteArray readDeckBase64(const std::filesystem::path& deck, std::uintmax_t largest) {
    const int fd = ::open(deck.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fileError("cannot read the deck", deck, errno);
    struct Closer {
        int fd;
        // Closes the descriptor on each way out, including the throws below. Those exceptions have
        // already copied errno by then, so the close cannot change the code they report.
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw fileError("cannot read the deck", deck, errno);
    // Opening a folder read-only succeeds, so it has to be told apart here. Other non-regular
    // files, such as pipes, are refused next because their size says nothing about their content.
    if (S_ISDIR(info.st_mode)) throw fileError("cannot read the deck", deck, EISDIR);
    if (!S_ISREG(info.st_mode)) throw fileError("cannot read the deck", deck, EINVAL);
    // Checked before the buffer is sized, so an oversized deck costs no allocation.
    if (std::uintmax_t(info.st_size) > largest) throw fileError("the deck is too large", deck, EFBIG);
    QByteArray bytes;
    // The Base64 text is made from the bytes, and they go as soon as it is there.
    bytes.resize(qsizetype(info.st_size));
    qsizetype done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from what has arrived. An
    // interrupted read is repeated, and an early end of file stops the loop.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fileError("cannot read the deck", deck, errno);
        if (got == 0) break;
        done += got;
    }
    // If the deck shrank after its size was taken, this drops the unread tail: 1000 bytes expected
    // and 800 read leaves 800. Bytes appended meanwhile are not read.
    bytes.truncate(done);
    QByteArray base64 = bytes.toBase64();
    bytes = QByteArray();
    return base64;
}

// What the worker prepares before the page is needed.
struct Prepared {
    std::filesystem::path target;
    // True when the target already holds a readable PDF; page and base64 then stay empty.
    bool hit = false;
    std::filesystem::path page;
    QByteArray base64;  // Latin-1 text, widened a piece at a time as it goes to the page
    // Carries an exception from the worker to the main thread. When it is set, the other fields
    // may be only partly filled and are not used.
    std::exception_ptr error;
};

// One conversion, from the deck's read to the move into the cache; deletes itself when done.
class Conversion final : public QObject {
public:
    Conversion(std::filesystem::path deck, std::stop_token stop, KeynotePDFConverter::Completion completion,
               KeynotePDFConverter::Options options)
        : deck_(std::move(deck)), stop_(std::move(stop)), completion_(std::move(completion)), options_(std::move(options)) {}

    void start() {
        // The web page must be gone before the application is: a conversion still running at quit ends here,
        // without its completion.
        if (auto* app = QCoreApplication::instance())
            connect(app, &QCoreApplication::aboutToQuit, this, [this] {
                if (renderer_) renderer_->abandon();
                // Destroyed at once, not through dropRenderer, whose deferred deletion needs an
                // event loop that is about to end. The finish below then finds no renderer left.
                renderer_.reset();
                completion_ = nullptr;
                finish(std::nullopt, std::make_exception_ptr(KeynotePDFConverter::Cancelled()));
            });
        auto* watcher = new QFutureWatcher<Prepared>(this);
        connect(watcher, &QFutureWatcher<Prepared>::finished, this, [this, watcher] {
            watcher->deleteLater();
            prepared(watcher->result());
        });
        // The lambda captures copies and not this object, so the worker never touches members that
        // belong to the main thread.
        watcher->setFuture(QtConcurrent::run([deck = deck_, options = options_]() {
            Prepared result;
            try {
                result.target = KeynotePDFConverter::cachedPDF(deck);
                platform::makePrivateFolder(result.target.parent_path(), platform::appCacheRoot());
                std::error_code missing;
                // Existing is not enough: a cached file from which no page sizes can be read
                // counts as a miss, and the new PDF later replaces it.
                if (std::filesystem::exists(result.target, missing) && !SlideDeck::readPageSizes(result.target).empty()) {
                    result.hit = true;
                    return result;
                }
                result.page = options.rendererPage.value_or(KeynotePDFConverter::defaultRendererPage());
                std::error_code error;
                if (!std::filesystem::is_regular_file(result.page, error))
                    throw KeynotePDFConverter::Failure(KeynotePDFConverter::Failure::Case::missingRenderer);
                result.base64 = readDeckBase64(deck, options.largestDeck);
            } catch (...) {
                result.error = std::current_exception();
            }
            return result;
        }));
    }

private:
    using Case = KeynotePDFConverter::Failure::Case;

    void prepared(Prepared prepared) {
        if (prepared.error) return finish(std::nullopt, prepared.error);
        target_ = prepared.target;
        // A hit is answered before the stop request is looked at, so a cached PDF is delivered
        // even to a caller that has asked to stop.
        if (prepared.hit) return finish(target_, nullptr);
        if (stop_.stop_requested()) return finish(std::nullopt, std::make_exception_ptr(KeynotePDFConverter::Cancelled()));
        renderer_ = std::make_unique<KeynoteWebRenderer>(options_.timeLimit);
        renderer_->load(prepared.page, prepared.base64, [this](std::optional<KeynoteWebRenderer::DeckAnswer> answer, std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const KeynoteWebRenderer::InvalidAnswer&) {
                    // Only an answer the renderer calls invalid is blamed on the deck; other
                    // errors reach the caller unchanged.
                    return fail(Case::invalidDeck);
                } catch (...) {
                    return finish(std::nullopt, error);
                }
            }
            loaded(*answer);
        });
    }

    void loaded(KeynoteWebRenderer::DeckAnswer answer) {
        // Written as !(x > 0) so that a NaN width or height is refused along with zero and
        // negative ones.
        if (answer.count < 1 || !(answer.width > 0) || !(answer.height > 0)) return fail(Case::invalidDeck);
        answer_ = answer;
        // Placed in the target's own folder so that the final rename stays within one file system.
        // The random name keeps parallel conversions of the same deck apart.
        temporary_ = target_.parent_path() / (QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + ".pdf");
        const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Nothing was created, so the name is forgotten; otherwise finish would try to remove
            // a file this conversion does not own.
            temporary_.clear();
            return fail(Case::invalidPDF);
        }
        ::close(fd);
        nextBatch();
    }

    // Runs one batch and is called again from the snapshot's callback until start_ reaches the
    // slide count. Ten slides go as 0 to 3, 4 to 7 and 8 to 9, with start_ at 0, 4, 8 and then 10.
    // A stop request is noticed only between batches.
    void nextBatch() {
        if (start_ >= answer_.count) return assemble();
        if (stop_.stop_requested()) return finish(std::nullopt, std::make_exception_ptr(KeynotePDFConverter::Cancelled()));
        const int count = std::min(kBatch, answer_.count - start_);
        renderer_->renderBatch(start_, count, answer_.width, answer_.height, [this, count](std::exception_ptr error) {
            if (error) return finish(std::nullopt, error);
            renderer_->snapshot(answer_.width, answer_.height, count, [this, count](QByteArray pdf, std::exception_ptr error) {
                if (error) return fail(Case::invalidPDF);
                // The slide count is stored with each PDF because the last batch may hold fewer
                // than kBatch slides, and start_ moves on only after a successful snapshot.
                snapshots_.push_back({std::move(pdf), count});
                start_ += count;
                nextBatch();
            });
        });
    }

    // Cuts, checks and moves into place on a worker; the web page is no longer needed.
    void assemble() {
        dropRenderer();
        auto* watcher = new QFutureWatcher<std::exception_ptr>(this);
        connect(watcher, &QFutureWatcher<std::exception_ptr>::finished, this, [this, watcher] {
            watcher->deleteLater();
            if (const auto error = watcher->result()) return finish(std::nullopt, error);
            temporary_.clear();  // moved
            finish(target_, nullptr);
        });
        // The snapshots are moved into the task, which leaves the member empty. Failures come back
        // as an exception_ptr value, where null means the PDF is in place.
        watcher->setFuture(QtConcurrent::run(
            [snapshots = std::move(snapshots_), answer = answer_, temporary = temporary_, target = target_]() -> std::exception_ptr {
                try {
                    // The written file is read back and must have exactly as many pages as the
                    // deck has slides, so an incomplete PDF never enters the cache.
                    if (!writeKeynoteSlidePages(snapshots, answer.width, answer.height, temporary) ||
                        int(SlideDeck::readPageSizes(temporary).size()) != answer.count)
                        throw KeynotePDFConverter::Failure(Case::invalidPDF);
                    std::error_code ignored;
                    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                                 std::filesystem::perm_options::replace);
                    // Having no earlier PDF is the normal case, so this error is ignored; a
                    // failing rename throws and is reported.
                    std::filesystem::remove(target, ignored);
                    std::filesystem::rename(temporary, target);
                    return nullptr;
                } catch (...) {
                    return std::current_exception();
                }
            }));
    }

    // The page may be the one calling back right now: it goes once the event loop is back.
    void dropRenderer() {
        if (!renderer_) return;
        renderer_->abandon();
        renderer_.release()->deleteLater();
    }

    void fail(Case failureCase) { finish(std::nullopt, std::make_exception_ptr(KeynotePDFConverter::Failure(failureCase))); }

    // The single end of a conversion. It removes a leftover temporary file, then takes the
    // completion out of the member so that it can run only once. The deletion is deferred, so the
    // object outlives the callback that led here.
    void finish(std::optional<std::filesystem::path> pdf, std::exception_ptr error) {
        dropRenderer();
        if (!temporary_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temporary_, ignored);
            temporary_.clear();
        }
        auto completion = std::move(completion_);
        deleteLater();
        if (completion) completion(std::move(pdf), error);
    }

    std::filesystem::path deck_;
    std::stop_token stop_;
    KeynotePDFConverter::Completion completion_;
    KeynotePDFConverter::Options options_;
    // temporary_ is non-empty only while this conversion has a file to clean up; it is cleared
    // once the file has been moved or removed.
    std::filesystem::path target_, temporary_;
    std::unique_ptr<KeynoteWebRenderer> renderer_;
    KeynoteWebRenderer::DeckAnswer answer_;
    std::vector<KeynoteSnapshot> snapshots_;
    int start_ = 0;
};

}  // namespace

const char* KeynotePDFConverter::Failure::what() const noexcept {
    switch (case_) {
    case Case::missingRenderer:
        return "missingRenderer";
    case Case::invalidDeck:
        return "invalidDeck";
    case Case::invalidPDF:
        return "invalidPDF";
    }
    // Reached only if case_ holds a value outside the enumeration.
    return "invalidPDF";
}

// Must be called on the application's main thread, and returns before the result is known. The
// completion comes later through the event loop, even for a cached PDF, with either a path or an
// error. The new object has no other owner and deletes itself.
void KeynotePDFConverter::pdfURL(const std::filesystem::path& deck, std::stop_token stop, Completion completion, Options options) {
    Q_ASSERT(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
    auto* conversion = new Conversion(deck, std::move(stop), std::move(completion), std::move(options));
    conversion->start();
}

void KeynotePDFConverter::pdfURL(const std::filesystem::path& deck, std::stop_token stop, Completion completion) {
    pdfURL(deck, std::move(stop), std::move(completion), Options());
}

std::filesystem::path KeynotePDFConverter::cacheFolder() {
    return extraction::WordPDFPreviewConverter::cacheFolder("KeynoteRenderedPreviews");
}

std::filesystem::path KeynotePDFConverter::defaultRendererPage() {
    return platform::resourcesDirectory() / "KeynoteRenderer" / "index.html";
}

// Size and modification time are part of the key, so an edited deck gets a new cache name instead
// of its old PDF. A missing time counts as 0.
std::string KeynotePDFConverter::cacheKeyText(const std::filesystem::path& deck, std::uintmax_t size,
                                              std::optional<double> modified) {
    return deck.string() + "|" + std::to_string(size) + "|" + extraction::text::shortestDecimal(modified.value_or(0.0));
}

std::filesystem::path KeynotePDFConverter::cachedPDF(const std::filesystem::path& deck) {
    // Different spellings of one path share a key: /a/./b/../c.key becomes /a/c.key. Symbolic
    // links are not resolved in the name, though stat reports the size and time of the file they
    // lead to.
    const auto path = std::filesystem::absolute(deck).lexically_normal();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw fileError("cannot read the deck's attributes", path, errno);
    // Seconds with a fraction: 5 s and 500000000 ns give 5.5.
    const double modified = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return cacheFolder() / (extraction::text::sha256Hex(cacheKeyText(path, std::uintmax_t(info.st_size), modified)) + ".pdf");
}

}  // namespace tessaril::ui::previews
