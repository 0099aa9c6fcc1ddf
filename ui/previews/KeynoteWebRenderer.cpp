/*
 * Drives a renderer page in an off-screen web view: loads it, passes it a deck, has it lay out a
 * batch of slides and prints that batch to PDF. A step leaves its completion in `pending_`, or in
 * `sending_` while the deck is passed over, and `settle` or `fail` ends it under the limit of
 * `deadline_`. Results of the page's asynchronous functions are fetched by polling, and raising
 * `ticket_` makes late script answers go unheard. A deck has to be loaded before a batch is
 * rendered, and the batch rendered before it is printed.
 */
#include "ui/previews/KeynoteWebRenderer.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>

#include "extraction/TextSupport.hpp"
#include "markdown/extensions/OffscreenWebEngine.hpp"

namespace tessaril::ui::previews {

namespace {

using markdown::extensions::closePageSettings;
using markdown::extensions::makeOffscreenWebView;
using markdown::extensions::prepareWebEngineEnvironment;

// How often a pending call's value is looked for, in milliseconds.
constexpr int kPollInterval = 15;
// The deck goes to the page in pieces of this many characters, one script each, so that handing over a large
// deck never holds the main thread for long.
constexpr qsizetype kPieceLength = 1 << 20;
// Chromium prints a CSS pixel as 3/4 of a point.
constexpr double kPointsPerPixel = 0.75;

std::exception_ptr failure(const char* message) { return std::make_exception_ptr(KeynoteWebRenderer::Failure(message)); }

}  // namespace

// The page refuses every navigation but its own first load, and opens no windows.
class KeynoteWebRenderer::Page final : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}
    // Set just before the load and emptied by the first match; while it is empty every navigation
    // is refused, even one to the same address.
    QUrl expected;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (isMainFrame && !expected.isEmpty() && url == expected) {
            expected.clear();
            return true;
        }
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// Every request the page makes passes here first: only files of the page's own folder, data: and blob: go.
class KeynoteWebRenderer::Guard final : public QWebEngineUrlRequestInterceptor {
public:
    Guard(QString folder, QObject* parent) : QWebEngineUrlRequestInterceptor(parent), folder_(std::move(folder)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        if (url.scheme() == QLatin1String("data") || url.scheme() == QLatin1String("blob")) return;
        // A file URL can name a host, as in a network share, and still count as local, so the host
        // must be empty too.
        if (url.isLocalFile() && url.host().isEmpty()) {
            const QString path = url.toLocalFile();
            // The prefix test is purely textual: a path can begin with the folder and still climb
            // out of it through "/../", so such paths are refused first.
            if (!path.contains(QLatin1String("/../")) && path.startsWith(folder_)) return;
        }
        info.block(true);
    }

private:
    const QString folder_;  // ends with "/"
};

KeynoteWebRenderer::KeynoteWebRenderer(std::chrono::milliseconds timeLimit, QObject* parent)
    : QObject(parent), timeLimit_(timeLimit) {
    // One deadline serves every step: each start() restarts it, so the limit applies to a step and
    // not to the whole conversion.
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, &KeynoteWebRenderer::expire);
    poller_.setInterval(kPollInterval);
    connect(&poller_, &QTimer::timeout, this, &KeynoteWebRenderer::poll);
}

KeynoteWebRenderer::~KeynoteWebRenderer() { release(); }

// Drops the step in flight without calling its completion, so whoever waits for it hears nothing.
// The raised ticket silences script answers still on their way. The page itself stays loaded; only
// `release` takes it down.
void KeynoteWebRenderer::abandon() {
    deadline_.stop();
    poller_.stop();
    loading_ = false;
    ++ticket_;
    pending_ = nullptr;
    sending_ = nullptr;
}

void KeynoteWebRenderer::release() {
    deadline_.stop();
    poller_.stop();
    // The page goes before its profile.
    if (page_) page_->disconnect(this);
    // The page was created as the view's child and is deleted with it, which is why `page_` is
    // only cleared.
    delete view_.data();
    view_ = nullptr;
    page_ = nullptr;
    delete profile_;
    profile_ = nullptr;
}

void KeynoteWebRenderer::load(const std::filesystem::path& page, const QByteArray& base64,
                              std::function<void(std::optional<DeckAnswer>, std::exception_ptr)> completion) {
    Q_ASSERT(QThread::currentThread() == thread());
    release();
    prepareWebEngineEnvironment();
    // The guard compares paths as text, so the folder it gets must be absolute and free of "." and
    // ".." parts.
    const auto file = std::filesystem::absolute(page).lexically_normal();
    // No storage name: an off-the-record profile that keeps nothing on disk.
    profile_ = new QWebEngineProfile();
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    // The added slash ends the prefix at a folder boundary; without it, a sibling folder whose
    // name merely begins the same way would match.
    profile_->setUrlRequestInterceptor(new Guard(QString::fromStdString(file.parent_path().string()) + '/', profile_));
    view_ = makeOffscreenWebView();
    page_ = new Page(profile_, view_);
    page_->setBackgroundColor(Qt::white);
    closePageSettings(page_->settings());
    view_->setPage(page_);
    // Only a starting size; `renderBatch` fits the view to its batch.
    view_->resize(1024, 576);
    view_->show();
    // A dead process can give no more answers, so the step fails at once instead of waiting for
    // the deadline.
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
        fail("the renderer page's process ended");
    });
    // Set before the load starts, so that a finished load, a timeout and a lost process all reach
    // the same completion. Capturing `base64` shares the byte array's data and does not copy the
    // deck.
    pending_ = [this, base64, completion = std::move(completion)](QByteArray, std::exception_ptr error) mutable {
        if (error) return completion(std::nullopt, error);
        // The page has loaded: the deck goes to it, then the page reads it.
        send(base64, 0, [this, completion = std::move(completion)](std::exception_ptr error) mutable {
            if (error) return completion(std::nullopt, error);
            // The array of pieces is deleted before the page reads the deck, so their memory can
            // be reclaimed while it works.
            const QString body = QStringLiteral("const base64 = window.__tessarilKeynoteDeck.join(''); "
                                                "delete window.__tessarilKeynoteDeck; return await window.loadKeynote(base64)");
            call(QStringLiteral("(async function () { %1 })()").arg(body),
                 [completion = std::move(completion)](QByteArray json, std::exception_ptr error) {
                     if (error) return completion(std::nullopt, error);
                     const auto answer = decodeAnswer(json);
                     if (!answer) return completion(std::nullopt, std::make_exception_ptr(InvalidAnswer()));
                     completion(answer, nullptr);
                 });
        });
    };
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // A load that has already failed, for instance by timeout, clears `loading_`; its late
        // signal must not settle a later step.
        if (!loading_) return;
        loading_ = false;
        if (ok) settle(QByteArray(), nullptr);
        else settle(std::nullopt, failure("the renderer page did not load"));
    });
    loading_ = true;
    deadline_.start(timeLimit_);
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
    // Must equal the URL loaded next, or the page refuses its own first load.
    page_->expected = url;
    page_->load(url);
}

// Sends one piece and, from the answer's callback, the next, so the event loop runs in between. A
// text of 2,621,440 characters goes out at offsets 0, 1,048,576 and 2,097,152, the last piece
// being 524,288 long. An empty text sends one empty piece and completes. Each piece has its own
// ticket and a fresh deadline.
void KeynoteWebRenderer::send(const QByteArray& base64, qsizetype offset, std::function<void(std::exception_ptr)> completion) {
    if (!page_) return completion(failure("no renderer page"));
    // Base64 needs no escaping inside a string literal.
    const qsizetype length = std::min<qsizetype>(kPieceLength, base64.size() - offset);
    QString script;
    // The script text around a piece takes at most 78 characters, so the string never grows while
    // it is built.
    script.reserve(length + 96);
    if (offset == 0) script += QStringLiteral("window.__tessarilKeynoteDeck = []; ");
    script += QStringLiteral("window.__tessarilKeynoteDeck.push(\"");
    script += QLatin1String(base64.constData() + offset, length);
    // The trailing `true` is the script's result: a script that threw gives an invalid value,
    // which reads as false in the callback.
    script += QStringLiteral("\"); true");
    const int ticket = ++ticket_;
    sending_ = std::move(completion);
    deadline_.start(timeLimit_);
    QPointer<KeynoteWebRenderer> self(this);
    page_->runJavaScript(script, QWebEngineScript::MainWorld, [self, ticket, base64, next = offset + length](const QVariant& stored) {
        if (!self || ticket != self->ticket_ || !self->sending_) return;
        self->deadline_.stop();
        // Moved out before it is called, because the completion goes on to start the next step.
        auto completion = std::move(self->sending_);
        self->sending_ = nullptr;
        if (stored.toBool() != true) return completion(failure("the deck could not be handed to the page"));
        if (next >= base64.size()) return completion(nullptr);
        self->send(base64, next, std::move(completion));
    });
}

void KeynoteWebRenderer::renderBatch(int start, int count, double width, double height,
                                     std::function<void(std::exception_ptr)> completion) {
    if (!view_) return completion(failure("no renderer page"));
    // Rounded up, and at least one pixel each way: four slides of 960 × 540 make a view of 960 ×
    // 2160.
    view_->resize(std::max(1, int(std::ceil(width))), std::max(1, int(std::ceil(height * count))));
    // Sizes are set after the await, when the batch's slide elements are in place, and keep their
    // fractions, unlike the view's whole pixels.
    const QString body = QStringLiteral("await window.showKeynoteBatch(start, count); "
                                        "document.querySelectorAll('.slide').forEach(s => { s.style.width='%1px'; "
                                        "s.style.height='%2px' }); return true")
                             .arg(decimal(width), decimal(height));
    // `start` and `count` are filled in after the body, so the body must hold no % markers of its
    // own by then.
    call(QStringLiteral("(async function (start, count) { %1 })(%2, %3)").arg(body).arg(start).arg(count),
         [completion = std::move(completion)](QByteArray, std::exception_ptr error) { completion(error); });
}

void KeynoteWebRenderer::snapshot(double width, double height, int count,
                                  std::function<void(QByteArray, std::exception_ptr)> completion) {
    if (!page_ || pending_) return completion({}, failure("no renderer page"));
    // The paper is the batch in points, rounded up so that no slide's last row spills onto a second sheet.
    const QSizeF paper(std::ceil(width * kPointsPerPixel), std::ceil(height * count * kPointsPerPixel));
    // An exact match keeps a size close to a standard sheet from being replaced by that sheet.
    const QPageLayout layout(QPageSize(paper, QPageSize::Point, QString(), QPageSize::ExactMatch), QPageLayout::Portrait,
                             QMarginsF(0, 0, 0, 0), QPageLayout::Point, QMarginsF(0, 0, 0, 0));
    pending_ = [completion = std::move(completion)](QByteArray data, std::exception_ptr error) { completion(data, error); };
    deadline_.start(timeLimit_);
    QPointer<KeynoteWebRenderer> self(this);
    page_->printToPdf(
        [self](const QByteArray& data) {
            if (!self) return;
            if (data.isEmpty()) self->settle(std::nullopt, failure("the page could not be printed"));
            else self->settle(data, nullptr);
        },
        layout);
}

// Runs `body`, which must be a JavaScript expression, and completes with its awaited value as
// JSON. runJavaScript does not wait for promises, so its callback only tells that the call
// started, and `poll` fetches the result later. Evaluating the body inside then() turns a
// synchronous throw into a rejection as well. A call made while another is pending fails at once.
void KeynoteWebRenderer::call(const QString& body, std::function<void(QByteArray, std::exception_ptr)> completion) {
    if (!page_ || pending_) return completion({}, failure("no renderer page"));
    const int ticket = ++ticket_;
    // The call's settled value is kept in the page under its ticket, as text: "v" and its JSON, or "e" and the
    // error's message. A value that has no JSON form counts as null.
    const QString script = QStringLiteral(R"JS((function () {
  const calls = window.__tessarilKeynoteCalls || (window.__tessarilKeynoteCalls = {});
  calls[%1] = null;
  Promise.resolve().then(() => %2).then(value => {
    let text = 'null';
    try { text = JSON.stringify(value === undefined ? null : value) || 'null'; } catch (error) {}
    calls[%1] = 'v' + text;
  }, error => { calls[%1] = 'e' + String(error && error.message || error); });
  return true;
})())JS")
                               .arg(ticket)
                               .arg(body);
    pending_ = std::move(completion);
    deadline_.start(timeLimit_);
    QPointer<KeynoteWebRenderer> self(this);
    page_->runJavaScript(script, QWebEngineScript::MainWorld, [self, ticket](const QVariant& started) {
        if (!self || ticket != self->ticket_ || !self->pending_) return;
        if (started.toBool() != true) return self->settle(std::nullopt, failure("the script could not run"));
        self->poller_.start();
    });
}

// Asks the page for the current call's text. Several of these questions can be under way together:
// the first to find the text deletes it and settles, and the raised ticket silences the rest. A
// null answer means the call is still running, and the poller asks again until the deadline.
void KeynoteWebRenderer::poll() {
    if (!page_ || !pending_) return poller_.stop();
    const int ticket = ticket_;
    const QString script = QStringLiteral(
                               "(function () { const calls = window.__tessarilKeynoteCalls; const value = calls && calls[%1]; "
                               "if (typeof value !== 'string') return null; delete calls[%1]; return value; })()")
                               .arg(ticket);
    QPointer<KeynoteWebRenderer> self(this);
    page_->runJavaScript(script, QWebEngineScript::MainWorld, [self, ticket](const QVariant& value) {
        if (!self || ticket != self->ticket_ || !self->pending_ || value.typeId() != QMetaType::QString) return;
        const QString text = value.toString();
        if (text.startsWith('v')) return self->settle(text.mid(1).toUtf8(), nullptr);
        self->settle(std::nullopt, std::make_exception_ptr(Failure("the page's function failed: " + text.mid(1).toStdString())));
    });
}

// Ends the pending step with a value or an error. The completion is taken out of `pending_` before
// it runs, since it usually starts the next call, which is refused while one is pending. After an
// abandoned step there is no completion, and the answer is dropped.
void KeynoteWebRenderer::settle(std::optional<QByteArray> value, std::exception_ptr error) {
    deadline_.stop();
    poller_.stop();
    ++ticket_;  // a late answer of the settled call is dropped
    auto completion = std::move(pending_);
    // A moved-from std::function is in an unspecified state, and `pending_` is tested elsewhere,
    // so it is emptied explicitly.
    pending_ = nullptr;
    if (!completion) return;
    completion(value.value_or(QByteArray()), value ? nullptr : error);
}

void KeynoteWebRenderer::expire() { fail("the renderer page took too long"); }

void KeynoteWebRenderer::fail(const char* message) {
    loading_ = false;
    // While the deck is being sent, `pending_` is already empty and the waiting completion is in
    // `sending_`, so that one is looked at first.
    if (auto sending = std::move(sending_)) {
        sending_ = nullptr;
        ++ticket_;
        return sending(failure(message));
    }
    settle(std::nullopt, failure(message));
}

// Accepts one object with numeric count, width and height. An empty text becomes "[]" and "1,2" an
// array of two, so both are refused, as is the null of a function that returned nothing.
std::optional<KeynoteWebRenderer::DeckAnswer> KeynoteWebRenderer::decodeAnswer(const QByteArray& json) {
    QJsonParseError error;
    // Wrapped, so that a bare number or string parses too and is then refused.
    const QJsonDocument document = QJsonDocument::fromJson("[" + json + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) return std::nullopt;
    const QJsonValue value = document.array().first();
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue count = object.value(QStringLiteral("count")), width = object.value(QStringLiteral("width")),
                     height = object.value(QStringLiteral("height"));
    if (!count.isDouble() || !width.isDouble() || !height.isDouble()) return std::nullopt;
    const double slides = count.toDouble();
    // The bound keeps the conversion to int in range: 12 passes, 12.5 and 2000000 do not. Zero and
    // negative counts pass unchanged.
    if (!std::isfinite(slides) || slides != std::floor(slides) || std::abs(slides) > 1e6) return std::nullopt;
    if (!std::isfinite(width.toDouble()) || !std::isfinite(height.toDouble())) return std::nullopt;
    return DeckAnswer{int(slides), width.toDouble(), height.toDouble()};
}

QString KeynoteWebRenderer::decimal(double value) { return QString::fromStdString(extraction::text::shortestDecimal(value)); }

}  // namespace tessaril::ui::previews
