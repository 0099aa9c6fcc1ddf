#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QWebEngineProfile;
class QWebEngineView;

// The web host of one Keynote conversion: an off-screen web page that has loaded the renderer page, been
// handed the deck (its Base64 text in pieces, joined in the page into the one string the page's function
// gets) and shows a few slides at a time, and a PDF snapshot of what it shows. The page's functions
// are asynchronous; a call stores its settled value in the page and is read back by short polls, since a
// script run from here cannot await a promise itself. Every call has a time limit, and a page load or a call
// that fails, times out or loses its render process ends with `Failure`.
//
// Main thread only; lives for one conversion. The page may load files of its own folder and data: or blob:
// addresses, nothing else, and never navigates away from itself.
namespace tessaril::ui::previews {

// A plain QObject (no signals of its own): its timers and page connections end with it.
class KeynoteWebRenderer final : public QObject {
public:
    // A failed page load or script call: no user-facing text, the caller falls back to another route.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // What the page answered to the deck: a slide count and the slide size in CSS pixels.
    struct DeckAnswer {
        int count = 0;
        double width = 0;
        double height = 0;
    };
    // A page's answer that is not an object with an integral "count" and numeric "width" and "height".
    class InvalidAnswer : public std::runtime_error {
    public:
        InvalidAnswer() : std::runtime_error("the renderer page's answer is unusable") {}
    };

    explicit KeynoteWebRenderer(std::chrono::milliseconds timeLimit = std::chrono::seconds(60), QObject* parent = nullptr);
    ~KeynoteWebRenderer() override;

    // Loads `page` (a local file), then awaits `window.loadKeynote(base64)`. The completion gets the answer
    // or an error (`Failure`, `InvalidAnswer`).
    void load(const std::filesystem::path& page, const QByteArray& base64,
              std::function<void(std::optional<DeckAnswer>, std::exception_ptr)> completion);
    // Sizes the view to width × (height × count) and awaits `window.showKeynoteBatch(start, count)`, then forces
    // every ".slide" to the slide size. What the page's function resolves to is ignored.
    void renderBatch(int start, int count, double width, double height, std::function<void(std::exception_ptr)> completion);
    // A PDF of what the page shows: one page of width × (height × count) CSS pixels, no margins.
    void snapshot(double width, double height, int count, std::function<void(QByteArray, std::exception_ptr)> completion);

    // Drops the call in progress without completing it; nothing is called back after this.
    void abandon();

    // The answer of `load` as the page gave it (a JSON value); none when it is unusable.
    static std::optional<DeckAnswer> decodeAnswer(const QByteArray& json);
    // A double in its shortest round-trip decimal form with at least one fractional digit: 1920.0, 0.5.
    static QString decimal(double value);

private:
    class Page;
    class Guard;
    // Runs `body` (script that may await and returns a value) in the page; the completion gets the settled
    // value as JSON, or the error.
    void call(const QString& body, std::function<void(QByteArray, std::exception_ptr)> completion);
    // Stores the deck's Base64 text in the page from `offset` on, a piece per script.
    void send(const QByteArray& base64, qsizetype offset, std::function<void(std::exception_ptr)> completion);
    void poll();
    void settle(std::optional<QByteArray> value, std::exception_ptr error);
    void expire();
    // Ends whatever is under way, the deck's handing over or a call, with `message`.
    void fail(const char* message);
    void release();

    std::chrono::milliseconds timeLimit_;
    QWebEngineProfile* profile_ = nullptr;
    QPointer<QWebEngineView> view_;
    Page* page_ = nullptr;
    QTimer deadline_;
    QTimer poller_;
    int ticket_ = 0;
    bool loading_ = false;
    std::function<void(QByteArray, std::exception_ptr)> pending_;
    std::function<void(std::exception_ptr)> sending_;
};

}  // namespace tessaril::ui::previews
