/*
 * Turns Markdown extension sources into transparent pictures by driving one off-screen web page,
 * one job at a time. render() answers from the cache, joins a pending job or queues a new one, and
 * pump() moves the front of the queue into current_. That job loads the page when none is ready,
 * calls its script and waits for the bridge to deliver a size. A polling timer then photographs
 * the page over black and over white, and a worker thread merges the two. Success and failure both
 * leave through finish(), which caches the output, answers the waiters and schedules the next
 * pump().
 */
#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include "markdown/extensions/OffscreenWebEngine.hpp"
#include "markdown/model/MarkdownTheme.hpp"

namespace tessaril::markdown::extensions {

// Defined in MarkdownRendererResources.cpp; name, signature and namespace must match it for the
// program to link.
void ensureRendererResources();

namespace {

// How often a photograph's frame is looked for, in milliseconds: each look grabs one marker pixel.
constexpr int kSnapshotPoll = 5;

// Error texts may come from the page and stay in the cache with their output, so their length is
// bounded, counted in UTF-16 units.
QString cut(QString message) {
    if (message.size() > 800) message.truncate(800);
    return message;
}

// An output that holds an error and no picture; finish() caches it like a success, so the same
// request fails again without another page call.
MarkdownExtensionRenderer::Output failure(const QString& message) {
    MarkdownExtensionRenderer::Output output;
    output.error = cut(message);
    return output;
}

// The host must be empty and the path free of "..", or the prefix test would not prove that the
// file lies in the renderer's folder. For example qrc:/markdown-renderer/index.html passes, while
// an https address is refused by its scheme.
bool isAllowedResource(const QUrl& url) {
    if (url.scheme() == QLatin1String("data")) return true;
    if (url.scheme() != QLatin1String("qrc") || !url.host().isEmpty()) return false;
    const QString path = url.path();
    if (path.contains(QLatin1String(".."))) return false;
    return path.startsWith(QLatin1String("/markdown-renderer/")) || path == QLatin1String("/qtwebchannel/qwebchannel.js");
}

// Estimated bytes for evict(). The zoom is at most 2, so a square point takes at most 4 pixels of
// 4 bytes, hence 16: a 200 by 100 result counts 320,000. A point of a target is two doubles, again
// 16. A result without a picture counts a flat 1024.
double cost(const MarkdownExtensionRenderer::Output& output) {
    double total = output.hasImage() ? 16.0 * output.size.width() * output.size.height() : 1024.0;
    for (const MarkdownDiagramTarget& target : output.targets) {
        total += 256 + 16.0 * target.points.size();
        for (const auto& contour : target.contours) total += 16.0 * contour.size();
    }
    return total;
}

// Tells a malformed list from an incomplete one: a value that is not an array, an entry that is
// not an object or a member that is not a number gives nullopt, while an entry lacking x or y is
// skipped. So [{"x":"1"}] gives nullopt and [{"x":1}] an empty list.
std::optional<QList<QPointF>> pointList(const QJsonValue& value) {
    if (!value.isArray()) return std::nullopt;
    QList<QPointF> points;
    for (const QJsonValue& entry : value.toArray()) {
        if (!entry.isObject()) return std::nullopt;
        const QJsonObject object = entry.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (!it->isDouble()) return std::nullopt;
        const QJsonValue x = object.value(QStringLiteral("x")), y = object.value(QStringLiteral("y"));
        if (!x.isDouble() || !y.isDouble() || !std::isfinite(x.toDouble()) || !std::isfinite(y.toDouble())) continue;
        points.append(QPointF(x.toDouble(), y.toDouble()));
    }
    return points;
}

}  // namespace

// One render on its way from queue_ to finish(). It is shared with pending_ and with the
// composition's callback, which compares pointers to learn whether its job is still the current
// one.
struct MarkdownWebExtensionRenderer::Job {
    Request request;
    double width = 0;
    QString key;
    // The callers who asked for this key while it was pending, in order of asking; an entry may be
    // an empty function.
    QList<Completion> waiters;
    // Number of the page call, 0 until callPage() runs; real tickets start at 1.
    int ticket = 0;
    Output output;
    double scale = 1;
    QImage black;
    QImage white;
    bool photographingWhite = false;
    // Set by the first delivery, so that a second one for the same ticket is ignored.
    bool answered = false;
    // The number that the marker must show before a frame counts as the photograph asked for.
    int expectedSequence = 0;
    // Restarted for each of the two photographs, so each has its own ten seconds.
    QElapsedTimer waited;
};

// What the page calls back through the channel.
class MarkdownWebExtensionRenderer::Bridge final : public QObject {
    Q_OBJECT
public:
    explicit Bridge(MarkdownWebExtensionRenderer* owner) : QObject(owner), owner_(owner) {}
    // Reached from the page's script. The ticket has to be the one passed to tessarilRender, or
    // delivered() drops the answer.
    Q_INVOKABLE void deliver(int ticket, const QString& json) { owner_->delivered(ticket, json); }

private:
    MarkdownWebExtensionRenderer* owner_;
};

// The page refuses every navigation but its own first load, and opens no windows.
class MarkdownWebExtensionRenderer::Page final : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, MarkdownWebExtensionRenderer* owner) : QWebEnginePage(profile), owner_(owner) {}
    // Permission for a single navigation: loadRenderer() sets it just before the load and the
    // first matching request uses it up, so even a reload of the same address is refused.
    bool expectingLoad = false;

protected:
    // Compares with the renderer's pageURL_ member and not the static address, so a replaced
    // address can load too. Refusals in subframes are counted as well.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (isMainFrame && expectingLoad && url == owner_->pageURL_) {
            expectingLoad = false;
            return true;
        }
        ++owner_->refusedNavigations_;
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    MarkdownWebExtensionRenderer* owner_;
};

// Every request the page makes passes here first: only the page's own files and data: go through.
class MarkdownWebExtensionRenderer::Guard final : public QWebEngineUrlRequestInterceptor {
public:
    // The counter is owned jointly with the renderer, so it stays valid whichever of the two is
    // destroyed first.
    Guard(std::shared_ptr<std::atomic<int>> refused, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), refused_(std::move(refused)) {}
    // A request that returns early goes on untouched; a blocked one is counted for
    // refusedRequests().
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (isAllowedResource(info.requestUrl())) return;
        info.block(true);
        refused_->fetch_add(1);
    }

private:
    std::shared_ptr<std::atomic<int>> refused_;
};

// Creates no web engine objects; the first job that needs the page does so in loadRenderer().
MarkdownWebExtensionRenderer::MarkdownWebExtensionRenderer(const platform::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {
    // Has to run before start() looks for pageFile(), since resources in a static library are not
    // found until they are registered.
    ensureRendererResources();
    // The web engine is released while the application still runs.
    if (auto* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &MarkdownWebExtensionRenderer::releaseWebEngine);
    // Runs only while a page loads: loadRenderer() starts it and finishLoad() stops it.
    watchdog_ = new QTimer(this);
    watchdog_->setInterval(250);
    connect(watchdog_, &QTimer::timeout, this, &MarkdownWebExtensionRenderer::checkLoadWatchdog);
    snapshotTimer_ = new QTimer(this);
    // Each look arms the next one itself, so slow grabs cannot pile up.
    snapshotTimer_->setSingleShot(true);
    connect(snapshotTimer_, &QTimer::timeout, this, &MarkdownWebExtensionRenderer::pollSnapshot);
}

MarkdownWebExtensionRenderer::~MarkdownWebExtensionRenderer() {
    // A renderer that outlives the application (the shared one, at exit) leaves the web engine to the
    // process's end: its widgets cannot be deleted without the application.
    if (!QCoreApplication::instance()) return;
    releaseWebEngine();
}

// Deletes at once, where dropView() defers, because the event loop may not run again when the
// application quits.
void MarkdownWebExtensionRenderer::releaseWebEngine() {
    snapshotTimer_->stop();
    watchdog_->stop();
    // The page goes before its profile.
    if (page_) page_->disconnect(this);
    // Takes the page with it, which is the view's child, and the channel, which is the page's
    // child; their pointers are only cleared below.
    delete view_.data();
    view_ = nullptr;
    page_ = nullptr;
    channel_ = nullptr;
    delete bridge_;
    bridge_ = nullptr;
    // The guard is a child of the profile and goes with it.
    delete profile_;
    profile_ = nullptr;
    ready_ = false;
    loading_ = false;
}

QUrl MarkdownWebExtensionRenderer::pageURL() { return QUrl(QStringLiteral("qrc:/markdown-renderer/index.html")); }

QString MarkdownWebExtensionRenderer::pageFile() { return QStringLiteral(":/markdown-renderer/index.html"); }

double MarkdownWebExtensionRenderer::fontSize(MarkdownExtensionKind kind) {
    // The design size, in device-independent pixels (the page's CSS pixels) and unrounded: 13.6 for the
    // diagram's monospaced labels (0.85 of the body size), 16 for formulas and callouts.
    return MarkdownTheme::designSize(kind == MarkdownExtensionKind::mermaid ? MarkdownTheme::codeFont() : MarkdownTheme::bodyFont());
}

qint64 MarkdownWebExtensionRenderer::renderProcessID() const { return page_ ? page_->renderProcessPid() : 0; }

// The completion can run before this method returns: on a cache hit, and also when the renderer is
// idle and the job fails at once, as an overlong source does. Otherwise it runs later from the
// event loop.
void MarkdownWebExtensionRenderer::render(const Request& request, Completion completion) {
    const QString key = renderKey(request);
    if (const auto found = cache_.constFind(key); found != cache_.constEnd()) {
        if (completion) completion(*found);
        return;
    }
    // pending_ covers the queued jobs and the running one, so a duplicate joins at either stage
    // and costs no page call.
    if (const auto running = pending_.constFind(key); running != pending_.constEnd()) {
        (*running)->waiters.append(std::move(completion));
        return;
    }
    auto job = std::make_shared<Job>();
    job->request = request;
    job->width = effectiveWidth(request.width);
    job->key = key;
    job->waiters.append(std::move(completion));
    // Registered before pump(), which may finish the job at once; finish() must find the key here
    // to remove it, or later requests would join a dead job.
    pending_.insert(key, job);
    queue_.push_back(job);
    pump();
}

// Does nothing while a job is current: there is one view, and its size, zoom and background belong
// to that job until finish() clears current_.
void MarkdownWebExtensionRenderer::pump() {
    if (current_ || queue_.empty()) return;
    current_ = queue_.front();
    queue_.pop_front();
    start(current_);
}

void MarkdownWebExtensionRenderer::start(const std::shared_ptr<Job>& job) {
    // Exactly 20000 UTF-16 units still pass. The message spells the limit out, so it has to change
    // together with longestSource.
    if (job->request.source.size() > longestSource) {
        fail(QStringLiteral("Source exceeds 20000 characters"));
        return;
    }
    if (ready_ && view_) {
        callPage();
        return;
    }
    if (!QFile::exists(pageFile())) {
        fail(QStringLiteral("Bundled Markdown renderer is missing"));
        return;
    }
    // The job stays in current_ during the load; finishLoad() then either calls the page for it or
    // fails it.
    loadRenderer();
}

// Gives each load a fresh view, page, channel and bridge, but makes the profile once and keeps it
// for later loads.
void MarkdownWebExtensionRenderer::loadRenderer() {
    dropView();
    if (!profile_) {
        prepareWebEngineEnvironment();
        // No storage name: an off-the-record profile that keeps nothing on disk.
        profile_ = new QWebEngineProfile();
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        guard_ = new Guard(refusedRequests_, profile_);
        // Installed on the profile, so it covers the pages of later loads as well.
        profile_->setUrlRequestInterceptor(guard_);
    }
    view_ = makeOffscreenWebView();
    page_ = new Page(profile_, this);
    // The page was built with a profile but no parent; as the view's child it is destroyed with
    // it.
    page_->setParent(view_);
    page_->setBackgroundColor(Qt::transparent);
    QWebEngineSettings* settings = page_->settings();
    closePageSettings(settings);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    channel_ = new QWebChannel(page_);
    bridge_ = new Bridge(this);
    // The name is part of the contract with the page's script, which finds the object under it.
    channel_->registerObject(QStringLiteral("bridge"), bridge_);
    page_->setWebChannel(channel_);
    view_->setPage(page_);
    // Larger than the biggest result that decodeResult() accepts, 1100 by 5000.
    view_->resize(1100, 5200);
    view_->show();
    // A failed load reports the navigation's own error.
    connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            finishLoad(std::nullopt);
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            finishLoad(info.errorString().isEmpty() ? QStringLiteral("The renderer page could not be loaded") : info.errorString());
            break;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            finishLoad(QStringLiteral("The renderer page could not be loaded"));
            break;
        case QWebEngineLoadingInfo::LoadStartedStatus:
            break;
        }
    });
    // During a load this counts as a failed load, otherwise the current job fails. With ready_
    // cleared, the next job goes through loadRenderer() and gets a new page, also when the process
    // ended between jobs.
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
        ready_ = false;
        if (loading_) {
            finishLoad(QStringLiteral("Renderer process ended"));
        } else if (current_) {
            fail(QStringLiteral("Renderer process ended"));
        }
    });
    // Set before load(), because finishLoad() ignores reports that arrive while loading_ is false.
    loading_ = true;
    ++pageLoads_;
    loadDeadline_ = clock_.steadyNow() + std::chrono::seconds(15);
    watchdog_->start();
    // Without this the page would refuse its own first navigation.
    page_->expectingLoad = true;
    page_->load(pageURL_);
}

void MarkdownWebExtensionRenderer::runScriptForTesting(const QString& script) {
    if (page_ && ready_) page_->runJavaScript(script);
}

// The injected clock decides and the timer merely gives it occasions to look, so a timeout is
// noticed at the first tick at or after the deadline.
void MarkdownWebExtensionRenderer::checkLoadWatchdog() {
    if (!loading_ || !loadDeadline_) return;
    if (clock_.steadyNow() >= *loadDeadline_) finishLoad(QStringLiteral("Renderer loading timed out"));
}

// The first outcome of a load wins. A report that comes after the timeout, or a second one from
// the same load, finds loading_ false and is dropped.
void MarkdownWebExtensionRenderer::finishLoad(std::optional<QString> error) {
    if (!loading_) return;
    loading_ = false;
    loadDeadline_.reset();
    watchdog_->stop();
    if (error) {
        // Dropped before the job fails, so that the next job starts with a new load and not with a
        // broken page.
        dropView();
        if (current_) fail(*error);
        return;
    }
    ready_ = true;
    if (current_) callPage();
}

// Forgets the view at once but destroys it later, since this can run inside a signal of the very
// page being dropped. Disconnecting first keeps the old page from reporting into the next load.
// The profile stays.
void MarkdownWebExtensionRenderer::dropView() {
    ready_ = false;
    loading_ = false;
    snapshotTimer_->stop();
    if (view_) {
        if (page_) page_->disconnect(this);
        view_->hide();
        view_->deleteLater();
    }
    view_ = nullptr;
    page_ = nullptr;
    channel_ = nullptr;
    if (bridge_) bridge_->deleteLater();
    bridge_ = nullptr;
}

// Needs a ready page and a current job; the answer arrives in delivered(). The JSON is put into
// the script after the ticket, so a "%1" inside the source is not taken for a placeholder.
void MarkdownWebExtensionRenderer::callPage() {
    const auto& job = current_;
    const double width = job->width;
    const bool formula = job->request.kind == MarkdownExtensionKind::mathBlock || job->request.kind == MarkdownExtensionKind::mathInline;
    // A formula keeps its natural width whatever the window (it is placed absolutely and never wraps), so the
    // view keeps its size and zoom from the last photograph: no relayout before the page has rendered.
    if (!formula) {
        // The last photograph may have left a small, zoomed view: after a 200 by 50 result it is
        // 416 by 120 at zoom 2. Diagrams and callouts need the full width at zoom 1 to be laid out
        // correctly.
        view_->resize(int(std::max(width, 1100.0)), 5200);
        page_->setZoomFactor(1);
    }
    // A new number for each call, so a late answer to an earlier job no longer matches.
    job->ticket = ++ticket_;
    // The page paints the first photograph's background (black) before it answers: one frame less to wait
    // for. The second photograph is over white.
    job->expectedSequence = ++sequence_;
    job->photographingWhite = false;
    job->answered = false;
    const auto palette = rendererPalette(job->request.background, job->request.dark);
    QJsonObject paletteObject;
    for (auto it = palette.cbegin(); it != palette.cend(); ++it) paletteObject.insert(it.key(), it.value());
    const QJsonObject arguments{{QStringLiteral("kind"), rawValue(job->request.kind)},
                                {QStringLiteral("source"), job->request.source},
                                {QStringLiteral("dark"), job->request.dark},
                                {QStringLiteral("width"), width},
                                {QStringLiteral("fontSize"), fontSize(job->request.kind)},
                                {QStringLiteral("palette"), paletteObject},
                                {QStringLiteral("sequence"), job->expectedSequence},
                                {QStringLiteral("firstBackground"), QStringLiteral("#000000")}};
    ++pageCalls_;
    // The arguments travel as one JSON literal: nothing of the source is ever read as script.
    page_->runJavaScript(QStringLiteral("window.tessarilRender(%1, %2); true")
                             .arg(job->ticket)
                             .arg(QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact))));
}

// Faults weigh differently: one entry that is not an object voids the whole list, while an object
// with missing or invalid members only loses itself.
QList<MarkdownDiagramTarget> MarkdownWebExtensionRenderer::decodeTargets(const QJsonValue& value) {
    QList<MarkdownDiagramTarget> targets;
    if (!value.isArray()) return targets;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& entry : array)
        if (!entry.isObject()) return {};
    for (const QJsonValue& entry : array) {
        const QJsonObject object = entry.toObject();
        const QJsonValue id = object.value(QStringLiteral("id")), kind = object.value(QStringLiteral("kind")),
                         line = object.value(QStringLiteral("line")), rect = object.value(QStringLiteral("rect"));
        if (!id.isString() || !kind.isString() || !line.isDouble() || !rect.isObject()) continue;
        const double lineNumber = line.toDouble();
        // Only whole line numbers count: 12 is taken, 12.5 skips the target.
        if (!std::isfinite(lineNumber) || lineNumber != std::floor(lineNumber)) continue;
        const QJsonObject r = rect.toObject();
        bool numbers = true;
        // Looks at each member of the rectangle, so an extra one that is not a number also rejects
        // the target.
        for (auto it = r.begin(); it != r.end(); ++it) numbers = numbers && it->isDouble();
        const QJsonValue x = r.value(QStringLiteral("x")), y = r.value(QStringLiteral("y")),
                         w = r.value(QStringLiteral("width")), h = r.value(QStringLiteral("height"));
        if (!numbers || !x.isDouble() || !y.isDouble() || !w.isDouble() || !h.isDouble()) continue;
        if (!std::isfinite(x.toDouble()) || !std::isfinite(y.toDouble()) || !std::isfinite(w.toDouble()) ||
            !std::isfinite(h.toDouble()) || w.toDouble() < 0 || h.toDouble() < 0)
            continue;
        MarkdownDiagramTarget target;
        target.id = id.toString();
        target.kind = kind.toString();
        const QJsonValue label = object.value(QStringLiteral("label"));
        // A target without a text label shows its id.
        target.label = label.isString() ? label.toString() : target.id;
        target.line = static_cast<int>(lineNumber);
        target.rect = QRectF(x.toDouble(), y.toDouble(), w.toDouble(), h.toDouble());
        // A malformed list leaves the points empty but keeps the target.
        if (auto points = pointList(object.value(QStringLiteral("points")))) target.points = *points;
        const QJsonValue contours = object.value(QStringLiteral("contours"));
        // Outlines are taken all or none: one malformed outline leaves the contours empty, and the
        // target still counts.
        if (contours.isArray()) {
            QList<QList<QPointF>> outlines;
            bool valid = true;
            for (const QJsonValue& outline : contours.toArray()) {
                auto points = pointList(outline);
                if (!points) {
                    valid = false;
                    break;
                }
                outlines.append(*points);
            }
            if (valid) target.contours = outlines;
        }
        targets.append(target);
    }
    return targets;
}

// An error text from the page takes precedence over any size. The size is written only on success
// and may be null when the caller does not want it.
MarkdownExtensionRenderer::Output MarkdownWebExtensionRenderer::decodeResult(const QJsonValue& value, QSizeF* size) {
    if (!value.isObject()) return failure(QStringLiteral("Renderer returned no result"));
    const QJsonObject result = value.toObject();
    if (const QJsonValue error = result.value(QStringLiteral("error")); error.isString()) return failure(error.toString());
    const QJsonValue w = result.value(QStringLiteral("width")), h = result.value(QStringLiteral("height"));
    // A missing or non-numeric side becomes NaN, so the finiteness test below rejects it together
    // with real infinities.
    const double width = w.isDouble() ? w.toDouble() : NAN, height = h.isDouble() ? h.toDouble() : NAN;
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0 || width > 1100 || height > 5000)
        return failure(QStringLiteral("Invalid rendering size"));
    Output output;
    output.size = QSizeF(width, height);
    if (size) *size = output.size;
    if (const QJsonValue baseline = result.value(QStringLiteral("baselineFromBottom")); baseline.isDouble())
        output.baselineFromBottom = baseline.toDouble();
    output.targets = decodeTargets(result.value(QStringLiteral("targets")));
    return output;
}

// Ignores answers with no current job, with another job's ticket, or after a first answer; without
// this a late reply could change the zoom and size under another job.
void MarkdownWebExtensionRenderer::delivered(int ticket, const QString& json) {
    if (!current_ || current_->ticket != ticket || current_->answered) return;
    current_->answered = true;
    // Text that is no JSON object gives an empty payload, which decodeResult() turns into
    // "Renderer returned no result".
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    const QJsonObject payload = document.object();
    if (const QJsonValue thrown = payload.value(QStringLiteral("thrown")); thrown.isString()) {
        fail(thrown.toString());
        return;
    }
    QSizeF size;
    Output output = decodeResult(payload.value(QStringLiteral("result")), &size);
    if (output.error) {
        finish(output);
        return;
    }
    current_->output = output;
    // Twice the rendered size at most, and never more than 4,000,000 square points in all.
    const double scale = std::min(std::sqrt(4'000'000.0 / (size.width() * size.height())), 2.0);
    // Kept for the marker's position, the pixel size and the final pixel ratio. A 500 by 500
    // result gives sqrt(16) = 4, cut to 2; one of 1100 by 5000 gives about 0.85 and is
    // photographed smaller than it was laid out.
    current_->scale = scale;
    page_->setZoomFactor(scale);
    // Only the content and the marker below it are painted and photographed; the content keeps the layout
    // it was given.
    view_->resize(int(std::ceil((size.width() + 8) * scale)), int(std::ceil((size.height() + 10) * scale)));
    // No background script is needed here: the render call already asked for black and for this
    // job's sequence number.
    current_->waited.start();
    snapshotTimer_->start(kSnapshotPoll);
}

// Asks for a repaint under a new sequence number, so a frame left from the previous photograph
// cannot pass for this one. The marker is placed 2 points below the content, and pollSnapshot()
// looks 4 points below it.
void MarkdownWebExtensionRenderer::photograph(bool white) {
    const auto& job = current_;
    job->photographingWhite = white;
    job->expectedSequence = ++sequence_;
    job->waited.start();
    page_->runJavaScript(QStringLiteral("window.tessarilBackground('%1', %2, %3)")
                             .arg(white ? QStringLiteral("#ffffff") : QStringLiteral("#000000"))
                             .arg(job->expectedSequence)
                             .arg(job->output.size.height() + 2));
    snapshotTimer_->start(kSnapshotPoll);
}

// Makes one look and either arms the next, moves on to the other background, starts the
// composition or fails the job.
void MarkdownWebExtensionRenderer::pollSnapshot() {
    if (!current_ || !view_) return;
    const auto& job = current_;
    const double scale = job->scale;
    // The marker below the content carries the number of the photograph: a frame showing it is the one asked
    // for. Only the marker is looked at until then; the content is grabbed once.
    const QPoint marker(int(2 * scale), int((job->output.size.height() + 4) * scale));
    const QImage spot = view_->grab(QRect(marker, QSize(1, 1))).toImage();
    bool current = false;
    if (!spot.isNull()) {
        const QColor colour = spot.pixelColor(0, 0);
        // Consecutive photographs differ by 50 in red or green, far more than any rounding of the colour.
        const int expectedRed = (job->expectedSequence % 5) * 50 + 10;
        // Sequence 7 gives red 2 * 50 + 10 = 110 and green 1 * 50 + 10 = 60; sequence 8 gives 160
        // and 60. The colours repeat after 25 photographs.
        const int expectedGreen = (job->expectedSequence / 5 % 5) * 50 + 10;
        current = std::abs(colour.red() - expectedRed) <= 4 && std::abs(colour.green() - expectedGreen) <= 4 &&
                  std::abs(colour.blue() - 77) <= 4;
    }
    if (!current) {
        // The limit holds for one photograph, so a page that stops painting cannot hold up the
        // queue for ever.
        if (job->waited.elapsed() > 10000) {
            fail(QStringLiteral("Snapshot could not be decoded"));
            return;
        }
        snapshotTimer_->start(kSnapshotPoll);
        return;
    }
    // Rounded to whole pixels and at least 1 each way, so a tiny result at a small scale still
    // gives a picture.
    const QSize pixels(std::max(1, int(std::round(job->output.size.width() * scale))),
                       std::max(1, int(std::round(job->output.size.height() * scale))));
    QImage picture = view_->grab(QRect(QPoint(0, 0), pixels)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A grab at a device pixel ratio other than 1 has another size; such a picture ends the job.
    if (picture.size() != pixels) {
        fail(QStringLiteral("Snapshot could not be decoded"));
        return;
    }
    ++photographs_;
    if (job->photographingWhite) job->white = picture;
    else job->black = picture;
    if (!job->black.isNull() && !job->white.isNull()) {
        compose();
        return;
    }
    // Black comes first, so after it this asks for white.
    photograph(job->white.isNull());
}

// Over black a pixel shows its premultiplied colour, over white the same plus 255 - alpha, so the
// difference yields alpha. Black (128,0,0) and white (255,127,127) differ by 127 at most: alpha is
// 128 and the pixel stays (128,0,0). It touches no member, which lets compose() run it on another
// thread.
QImage MarkdownWebExtensionRenderer::composeTransparent(const QImage& blackIn, const QImage& whiteIn) {
    // Also covers a null white picture, whose size differs from any real one.
    if (blackIn.isNull() || blackIn.size() != whiteIn.size()) return {};
    QImage black = blackIn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage white = whiteIn.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < black.height(); ++y) {
        auto* b = reinterpret_cast<QRgb*>(black.scanLine(y));
        const auto* w = reinterpret_cast<const QRgb*>(white.constScanLine(y));
        for (int x = 0; x < black.width(); ++x) {
            const int d = std::max({qRed(w[x]) - qRed(b[x]), qGreen(w[x]) - qGreen(b[x]), qBlue(w[x]) - qBlue(b[x])});
            // No difference means opaque. A negative one, as rounding may give, is treated the
            // same way.
            const int alpha = d <= 0 ? 255 : 255 - std::min(d, 255);
            // A premultiplied channel may not exceed alpha, so each is capped.
            b[x] = qRgba(std::min(qRed(b[x]), alpha), std::min(qGreen(b[x]), alpha), std::min(qBlue(b[x]), alpha), alpha);
        }
    }
    return black;
}

void MarkdownWebExtensionRenderer::compose() {
    composeThen(QtConcurrent::run(&MarkdownWebExtensionRenderer::composeTransparent, current_->black, current_->white));
}

// The job stays current while the worker runs, so the next one does not touch the view before this
// one is finished.
void MarkdownWebExtensionRenderer::composeThen(QFuture<QImage> composition) {
    const auto job = current_;
    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, job] {
        watcher->deleteLater();
        // The job may have failed in the meantime, for example when the render process ended; its
        // picture is then dropped.
        if (current_ != job) return;
        QImage picture = watcher->result();
        if (picture.isNull()) {
            fail(QStringLiteral("Snapshot could not be composed"));
            return;
        }
        // Makes the picture's logical size match the output's: 400 pixels at scale 2 are shown as
        // 200 points.
        picture.setDevicePixelRatio(job->scale);
        Output output = job->output;
        output.image = picture;
        finish(output);
    });
    // Set after the connection is made, so a composition that is already done is still reported.
    watcher->setFuture(composition);
}

void MarkdownWebExtensionRenderer::fail(const QString& message) { finish(failure(message)); }

// The one way out for a job. The state is settled before the waiters run, so a waiter may call
// render() again: the same request hits the cache, and a new one may start at once because
// current_ is empty.
void MarkdownWebExtensionRenderer::finish(Output output) {
    const auto job = current_;
    if (!job) return;
    current_.reset();
    snapshotTimer_->stop();
    if (output.error) output.error = cut(*output.error);
    cache_.insert(job->key, output);
    // A key is never listed twice, because a cached request makes no new job. Cache hits do not
    // move it, so eviction goes by the order of finishing and not by last use.
    order_.append(job->key);
    evict();
    pending_.remove(job->key);
    for (const Completion& waiter : job->waiters)
        if (waiter) waiter(output);
    // Deferred to the event loop, so a row of jobs that fail at once does not nest call within
    // call. If a waiter has already started a job, this pump() does nothing.
    QTimer::singleShot(0, this, &MarkdownWebExtensionRenderer::pump);
}

// Removes the oldest results first. The cost limit applies only from two entries on, so the newest
// result stays even when it is too big alone: 1100 by 5000 counts 88,000,000 against a limit of
// 67,108,864.
void MarkdownWebExtensionRenderer::evict() {
    auto total = [this] {
        double sum = 0;
        for (const Output& output : std::as_const(cache_)) sum += cost(output);
        return sum;
    };
    while (order_.size() > cacheCount || (order_.size() >= 2 && total() > cacheCost)) cache_.remove(order_.takeFirst());
}

}  // namespace tessaril::markdown::extensions

#include "MarkdownWebExtensionRenderer.moc"
