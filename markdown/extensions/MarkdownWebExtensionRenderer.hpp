#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <deque>
#include <memory>
#include <QColor>
#include <QFuture>

#include <optional>

#include "markdown/model/MarkdownObjects.hpp"
#include "platform/Clock.hpp"

class QWebChannel;
class QWebEngineProfile;
#include <QWebEngineView>

// The extension renderer of notes: one off-screen web view that has loaded the renderer page shipped with
// the program (Mermaid, KaTeX, callouts), called once per render. Each result is photographed over a black
// and over a white page and the two pictures give a transparent one; diagrams come with hit targets and
// inline formulas with their baseline. Renders run one after another in the order asked; identical requests
// share one render; finished renders (failures too) are kept in memory, at most 96 and about 64 MiB.
//
// The page is ours and stays closed: Mermaid runs in its strict mode, KaTeX with trust off, the page's own
// policy allows only its folder and data: pictures, every other request is refused before it leaves and so
// is every navigation but the page's own load. Main thread only.
namespace tessaril::markdown::extensions {

class MarkdownWebExtensionRenderer final : public QObject, public MarkdownExtensionRenderer {
    Q_OBJECT
public:
    explicit MarkdownWebExtensionRenderer(const platform::Clock& clock = platform::systemClock(),
                                          QObject* parent = nullptr);
    ~MarkdownWebExtensionRenderer() override;

    void render(const Request& request, Completion completion) override;

    // Where the page lives: the program's own resources.
    static QUrl pageURL();
    // The same page as a resource file, looked for before every load.
    static QString pageFile();
    // Another address to load in place of the page (a page that cannot load); test seam.
    void setPageURLForTesting(const QUrl& url) { pageURL_ = url; }
    // The point size the page lays a kind out with: the code font's for diagrams, the body font's otherwise.
    static double fontSize(MarkdownExtensionKind kind);
    static constexpr qsizetype longestSource = 20000;
    static constexpr int cacheCount = 96;
    static constexpr qint64 cacheCost = 64LL * 1024 * 1024;

    bool hasWebView() const { return view_ != nullptr; }
    bool isReady() const { return ready_; }
    // The page's render process, 0 when none runs.
    qint64 renderProcessID() const;
    int pageCalls() const { return pageCalls_; }
    int pageLoads() const { return pageLoads_; }
    int refusedRequests() const { return refusedRequests_->load(); }
    int refusedNavigations() const { return refusedNavigations_; }
    qsizetype cachedCount() const { return cache_.size(); }
    // Photographs taken of finished pages since the renderer was made.
    int photographsTaken() const { return photographs_; }
    // Runs script in the loaded page, as content of the page would (tests of the page's closure).
    void runScriptForTesting(const QString& script);
    // The 15 s watchdog of a page load, by the clock; run by its timer every quarter second.
    void checkLoadWatchdog();

    // Per-pixel recovery of a transparent picture from photographs over black and over white (same size).
    static QImage composeTransparent(const QImage& black, const QImage& white);
    // The result object of the page as the contract reads it.
    static Output decodeResult(const QJsonValue& result, QSizeF* size);
    static QList<MarkdownDiagramTarget> decodeTargets(const QJsonValue& targets);

private:
    struct Job;
    void pump();
    // Finishes the job with the picture the composition gives.
    void composeThen(QFuture<QImage> composition);
    void start(const std::shared_ptr<Job>& job);
    void loadRenderer();
    void finishLoad(std::optional<QString> error);
    void callPage();
    void delivered(int ticket, const QString& json);
    void photograph(bool white);
    void pollSnapshot();
    void compose();
    void finish(Output output);
    void fail(const QString& message);
    void evict();
    void dropView();
    void releaseWebEngine();

    class Bridge;
    class Page;
    class Guard;

    const platform::Clock& clock_;
    QWebEngineProfile* profile_ = nullptr;
    Guard* guard_ = nullptr;
    QPointer<QWebEngineView> view_;
    Page* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    Bridge* bridge_ = nullptr;
    bool ready_ = false;
    bool loading_ = false;
    std::optional<platform::Clock::SteadyTime> loadDeadline_;
    QTimer* watchdog_ = nullptr;
    QTimer* snapshotTimer_ = nullptr;

    std::deque<std::shared_ptr<Job>> queue_;
    std::shared_ptr<Job> current_;
    QHash<QString, std::shared_ptr<Job>> pending_;
    QHash<QString, Output> cache_;
    QStringList order_;

    int ticket_ = 0;
    int sequence_ = 0;
    int pageCalls_ = 0;
    int photographs_ = 0;
    int pageLoads_ = 0;
    int refusedNavigations_ = 0;
    QUrl pageURL_ = pageURL();
    std::shared_ptr<std::atomic<int>> refusedRequests_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tessaril::markdown::extensions
