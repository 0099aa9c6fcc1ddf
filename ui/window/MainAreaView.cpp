#include "ui/window/MainAreaView.hpp"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>

#include <cmath>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/ContentSurface.hpp"
#include "ui/window/DocumentTabBarView.hpp"
#include "ui/window/PageViews.hpp"
#include "ui/window/ShortLivedPageCache.hpp"
#include "ui/window/TopBarView.hpp"

namespace tessaril::ui {

namespace {

void setPageActive(QWidget* page, bool active) {
    if (auto* activity = dynamic_cast<PageActivity*>(page)) activity->setPageActive(active);
    page->setProperty("tessaril.pageActive", active);
}

// The ease-in-out timing curve (control points 0.42, 0 and 0.58, 1).
QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

constexpr int kStripMilliseconds = 200;
constexpr int kDetailCrossFadeMilliseconds = 100;

}  // namespace

// A picture of the surface as it was, laid over what it shows now and faded out: the cross-fade between a
// page and a detail without an offscreen pass for either of the live views. It takes no clicks.
class SurfacePictureLayer final : public QWidget {
public:
    explicit SurfacePictureLayer(QWidget* parent) : QWidget(parent) {
        setObjectName("main-area.detail-cross-fade");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }
    void begin(QPixmap picture) {
        picture_ = std::move(picture);
        opacity_ = 1;
        show();
        raise();
        update();
    }
    void setOpacity(double opacity) {
        opacity_ = opacity;
        update();
    }
    void end() {
        hide();
        picture_ = QPixmap();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(std::clamp(opacity_, 0.0, 1.0));
        painter.drawPixmap(0, 0, picture_);
    }

private:
    QPixmap picture_;
    double opacity_ = 1;
};

namespace {

InitialGalleryEntries& initialGalleryEntries() {
    static InitialGalleryEntries entries;
    return entries;
}

}  // namespace

void registerInitialGalleryEntries(InitialGalleryEntries entries) { initialGalleryEntries() = std::move(entries); }

MainAreaView::MainAreaView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), pageStateStore_(std::make_unique<PageStateStore>()),
      cache_(new ShortLivedPageCache(clock, this)), topBar_(new TopBarView(shell, *pageStateStore_, this)),
      tabStrip_(new DocumentTabBarView(shell, clock, this)), surface_(new ContentSurfaceView(this)),
      toasts_(new LightNotificationOverlay(shell.lightNotificationCenter(), this)),
      detailCrossFade_(new QVariantAnimation(this)), crossFadeLayer_(new SurfacePictureLayer(surface_)) {
    setObjectName("main-area");
    letChildrenHideFromAccessibility(surface_);
    // A new interface language: the page built for the moment (every page but the retained Files and Links
    // pages, which retranslate themselves) is built again, in the new language, as on its next showing.
    retranslateOnLanguageChange(this, [this] {
        if (!otherPage_) return;
        delete otherPage_.data();
        otherPage_ = nullptr;
        otherPageID_.reset();
        syncPages();
    });
    surface_->setBackground([this] {
        const bool tagSurface = !shell_.activeNote() && !shell_.activeItem() &&
                                searchFacet(shell_).state().isTagFilterPanelExpanded &&
                                shell_.selectedPage() == AppPageID::files;
        return tagSurface ? palette::chromeFieldFill() : palette::themeChromeColor();
    });
    tabStrip_->selectedTabFrameChanged = [this](std::optional<QRectF> frame) {
        if (frame == selectedTabFrame_) return;
        selectedTabFrame_ = frame;
        updateShadow();
    };
    stripAnimation_.setEasingCurve(easeInOut());
    connect(&stripAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setStripProgress(value.toDouble()); });
    stripFade_.setEasingCurve(easeInOut());
    stripFade_.setStartValue(0.0);
    stripFade_.setEndValue(1.0);
    stripFade_.setDuration(kStripMilliseconds);
    connect(&stripFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { setStripOpacity(value.toDouble()); });
    connect(&stripFade_, &QVariantAnimation::finished, this, [this] {
        if (!stripFadingOut_) return;
        stripFadingOut_ = false;
        setStripOpacity(1);
        relayout();
    });
    detailCrossFade_->setObjectName("main-area.detail-cross-fade");
    detailCrossFade_->setEasingCurve(easeInOut());
    detailCrossFade_->setStartValue(1.0);
    detailCrossFade_->setEndValue(0.0);
    detailCrossFade_->setDuration(kDetailCrossFadeMilliseconds);
    connect(detailCrossFade_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { crossFadeLayer_->setOpacity(value.toDouble()); });
    connect(detailCrossFade_, &QVariantAnimation::finished, this, [this] { crossFadeLayer_->end(); });
    stripShown_ = shell_.showsDocumentTabBar();
    stripProgress_ = stripShown_ ? 1 : 0;
    connect(cache_, &ShortLivedPageCache::mountedChanged, this, &MainAreaView::syncPages);
    connect(&shell_, &AppShellState::published, this, &MainAreaView::published);
    qApp->installEventFilter(this);
    cache_->activate(shell_.selectedPage());
    wasShowingDetail_ = isShowingDetail();
    // A detail already open when the main area arrives holds the page it was opened from.
    if (wasShowingDetail_ && shell_.detailOrigin) cache_->pin(shell_.detailOrigin->page);
    if (wasShowingDetail_) scheduleDetailFade();
    lastItemCount_ = shell_.items().size();
    syncPages();
    syncDetail();
    relayout();
}

MainAreaView::~MainAreaView() {
    qApp->removeEventFilter(this);
    // The page views and the top bar hold the page states: they go before the store does.
    // One at a time: deleting one child may take others with it.
    while (QWidget* child = findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
}

void MainAreaView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scheduleInitialGalleryPrewarmIfNeeded();
}

void MainAreaView::scheduleInitialGalleryPrewarmIfNeeded() {
    if (didScheduleInitialGalleryPrewarm_ || shell_.selectedPage() == AppPageID::files || shell_.items().empty()) return;
    didScheduleInitialGalleryPrewarm_ = true;
    QTimer::singleShot(900, this, [this] { prewarmInitialGallery(); });
}

void MainAreaView::prewarmInitialGallery() {
    if (!initialGalleryEntries()) return;
    // The screen the window is on, else a 1280 × 800 frame.
    QRect visible(0, 0, 1280, 800);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) visible = screen->availableGeometry();
    const auto items = initialGalleryEntries()(*pageStateStore_, shell_, visible);
    if (!items.empty()) shell_.prewarmThumbnails(items);
}

void MainAreaView::scheduleDetailFade() {
    // The fade of a detail closed (and perhaps opened again) in the meantime ends nothing.
    const int revision = detailFadeRevision_;
    QTimer::singleShot(100, this, [this, revision] {
        if (revision != detailFadeRevision_ || !isShowingDetail()) return;
        detailFadeFinished_ = true;
        syncPages();
    });
}

void MainAreaView::beginDetailCrossFade() {
    // Taken before the layers change: the picture is the page (or the detail) the user was looking at.
    if (!isVisible() || surface_->size().isEmpty()) return;
    QPixmap before = surface_->grab();
    detailCrossFade_->stop();
    crossFadeLayer_->setGeometry(surface_->rect());
    crossFadeLayer_->begin(std::move(before));
    detailCrossFade_->start();
}

void MainAreaView::keepCrossFadeOnTop() {
    if (crossFadeLayer_->isVisible()) crossFadeLayer_->raise();
}

bool MainAreaView::isShowingDetail() const { return shell_.activeNote() || shell_.activeItem(); }

QWidget* MainAreaView::pageView(AppPageID page) const {
    if (ShortLivedPageCache::isRetainable(page)) {
        const auto found = retained_.find(page);
        return found == retained_.end() ? nullptr : found->second.data();
    }
    return otherPageID_ == page ? otherPage_.data() : nullptr;
}

void MainAreaView::published(const QString& name) {
    if (name == QLatin1String("selectedPage")) {
        // A preview belongs to the page it was opened from, and so does one that an opening item replaces.
        shell_.closeQuickLook();
        cache_->activate(shell_.selectedPage());
        syncPages();
    } else if (name == QLatin1String("activeNote") || name == QLatin1String("activeItem") ||
               name == QLatin1String("isOpeningDetailItem")) {
        if (name == QLatin1String("isOpeningDetailItem") && shell_.isOpeningDetailItem()) shell_.closeQuickLook();
        const bool showing = isShowingDetail();
        if (showing != wasShowingDetail_) {
            beginDetailCrossFade();
            wasShowingDetail_ = showing;
            const auto origin = shell_.detailOrigin;
            cache_->pin(showing && origin ? std::optional<AppPageID>(origin->page) : std::nullopt);
            detailFadeFinished_ = false;
            ++detailFadeRevision_;
            if (showing) scheduleDetailFade();
        }
        syncDetail();
        syncPages();
    } else if (name == QLatin1String("isSearchTabOpen") || name == QLatin1String("documentTabs")) {
        updateStripTarget();
        relayout();
    } else if (name == QLatin1String("isTagFilterPanelExpanded")) {
        surface_->update();
    } else if (name == QLatin1String("items") && shell_.items().size() != lastItemCount_) {
        lastItemCount_ = shell_.items().size();
        scheduleInitialGalleryPrewarmIfNeeded();
    }
}

void MainAreaView::syncPages() {
    const AppPageID selected = shell_.selectedPage();
    const bool detail = isShowingDetail();
    for (const AppPageID page : {AppPageID::files, AppPageID::links}) {
        const bool mounted = cache_->mounted().contains(page) || selected == page;
        auto& view = retained_[page];
        if (!mounted) {
            delete view.data();
            view = nullptr;
            continue;
        }
        if (!view) {
            view = makePageView(page, *pageStateStore_, shell_, surface_);
            view->setGeometry(surface_->rect());
        }
        bool active = false, visible = false, hits = false;
        if (selected == page && !detail) {
            active = true;
            visible = true;
            hits = !shell_.isOpeningDetailItem();
        } else if (detail && shell_.detailOrigin && shell_.detailOrigin->page == page) {
            active = !detailFadeFinished_;
        }
        view->setVisible(visible);
        view->setAttribute(Qt::WA_TransparentForMouseEvents, !hits);
        // While an item opens over it, the page stays in sight but assistive tools leave it, as clicks do.
        setHiddenFromAccessibility(view, !hits);
        setPageActive(view, active);
    }
    const bool showsOther = !detail && !ShortLivedPageCache::isRetainable(selected);
    if (!showsOther || otherPageID_ != selected) {
        delete otherPage_.data();
        otherPage_ = nullptr;
        otherPageID_.reset();
    }
    if (showsOther && !otherPage_) {
        otherPage_ = makePageView(selected, *pageStateStore_, shell_, surface_);
        otherPageID_ = selected;
        otherPage_->setGeometry(surface_->rect());
        otherPage_->show();
    }
    if (detail_) detail_->raise();
    keepCrossFadeOnTop();
    surface_->keepCornersOnTop();
    toasts_->raise();
    surface_->update();
}

void MainAreaView::syncDetail() {
    const auto& note = shell_.activeNote();
    const auto& item = shell_.activeItem();
    const std::string id = note ? note->id : (item ? item->id : std::string());
    if (id == detailID_ && (detail_ || id.empty())) return;
    delete detail_.data();
    detail_ = nullptr;
    detailID_ = id;
    if (id.empty()) return;
    detail_ = makeDetailView(shell_, id, note.has_value(), surface_);
    if (detail_) {
        detail_->setGeometry(surface_->rect());
        detail_->show();
        detail_->raise();
        keepCrossFadeOnTop();
        surface_->keepCornersOnTop();
        toasts_->raise();
    }
}

void MainAreaView::attachShadow(ConnectedContentShadow* shadow) {
    shadow_ = shadow;
    updateShadow();
}

bool MainAreaView::isStripAnimating() const {
    return stripAnimation_.state() == QAbstractAnimation::Running || stripFade_.state() == QAbstractAnimation::Running;
}

int MainAreaView::topBarHeight() const {
    return static_cast<int>(std::lround(TopBarView::heightFor(false) +
                                        (TopBarView::heightFor(true) - TopBarView::heightFor(false)) * stripProgress_));
}

int MainAreaView::stripTop() const {
    return topBarHeight() - static_cast<int>(std::lround(DocumentTabBarView::kHeight * (1 - stripProgress_)));
}

QRectF MainAreaView::contentRect() const {
    const double top = stripTop() + DocumentTabBarView::kHeight;
    return QRectF(0, top, width(), std::max(height() - top - 9, 0.0));
}

std::optional<QRectF> MainAreaView::tabRect() const {
    if (!(stripShown_ || stripProgress_ > 0) || !selectedTabFrame_) return std::nullopt;
    return selectedTabFrame_->translated(0, stripTop());
}

void MainAreaView::updateStripTarget() {
    const bool shown = shell_.showsDocumentTabBar();
    if (shown == stripShown_) return;
    stripShown_ = shown;
    stripAnimation_.stop();
    stripFade_.stop();
    stripFadingOut_ = false;
    const double target = shown ? 1 : 0;
    if (!isVisible()) {
        setStripOpacity(1);
        stripProgress_ = target;
        return;
    }
    if (AccessibilityPrefs::shared().reduceMotion()) {
        // The rows jump; the strip fades in where it belongs, or fades out where it was, above the surface.
        const double from = stripProgress_;
        stripProgress_ = target;
        stripFadingOut_ = !shown && from > 0;
        if (shown || stripFadingOut_) {
            stripFade_.setDirection(shown ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
            setStripOpacity(shown ? 0 : 1);
            stripFade_.start();
        } else {
            setStripOpacity(1);
        }
        return;
    }
    const double from = stripProgress_;
    {
        // A stopped animation still re-evaluates its value when its ends change: not worth a layout.
        const QSignalBlocker quiet(&stripAnimation_);
        stripAnimation_.setStartValue(from);
        stripAnimation_.setEndValue(target);
        stripAnimation_.setDuration(std::max(1, static_cast<int>(std::lround(kStripMilliseconds * std::abs(target - from)))));
    }
    stripAnimation_.start();
    setStripProgress(from);  // the start value may not count as a change
}

void MainAreaView::setStripProgress(double progress) {
    stripProgress_ = std::clamp(progress, 0.0, 1.0);
    setStripOpacity(stripProgress_);
    relayout();
}

void MainAreaView::setStripOpacity(double opacity) {
    // The effect exists only while the strip is partly transparent: a graphics effect makes every repaint of
    // the strip go through an offscreen picture.
    if (opacity >= 1) {
        if (tabStrip_->graphicsEffect()) tabStrip_->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(tabStrip_->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(tabStrip_);
        tabStrip_->setGraphicsEffect(effect);
    }
    effect->setOpacity(std::max(opacity, 0.0));
}

void MainAreaView::updateShadow() {
    if (!shadow_ || !shadow_->parentWidget()) return;
    const QPoint origin = mapTo(shadow_->parentWidget(), QPoint(0, 0));
    shadow_->setGeometry(QRect(origin - QPoint(16, 16), size() + QSize(32, 32)));
    const QPointF shift(16, 16);
    const auto tab = tabRect();
    shadow_->setRects(contentRect().translated(shift), tab ? std::optional<QRectF>(tab->translated(shift)) : std::nullopt);
    shadow_->raise();
}

void MainAreaView::relayout() {
    const bool strip = isStripPresent();
    const int top = topBarHeight();
    topBar_->setGeometry(0, 0, width(), top);
    if (strip == tabStrip_->isHidden()) {
        tabStrip_->setVisible(strip);
        // The strip draws above the surface, whose selected tab joins it, and above the top bar it slides past.
        topBar_->raise();
        tabStrip_->raise();
    }
    if (strip)  // fading out, the strip stays where it was
        tabStrip_->setGeometry(0, stripFadingOut_ ? TopBarView::heightFor(true) : stripTop(), width(), DocumentTabBarView::kHeight);
    const QRect content = contentRect().toRect();
    surface_->setGeometry(content);
    // The toasts stay above the page and the detail.
    toasts_->placeOver(content);
    updateShadow();
}

void MainAreaView::resizeEvent(QResizeEvent*) { relayout(); }

void MainAreaView::moveEvent(QMoveEvent*) { updateShadow(); }

bool MainAreaView::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !(widget == surface_ || surface_->isAncestorOf(widget))) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (type != QEvent::MouseButtonRelease) {
        // A press travels up through the parents of its target: it is taken once.
        const std::pair<quint64, QPointF> key{mouse->timestamp(), mouse->globalPosition()};
        if (key != lastCountedPress_) {
            lastCountedPress_ = key;
            pendingTap_ = mouse->globalPosition();
        }
        return false;
    }
    // A click counts when it is let go: a press that became a drag is no click.
    if (!pendingTap_) return false;
    const QPointF moved = mouse->globalPosition() - *pendingTap_;
    pendingTap_.reset();
    if (std::hypot(moved.x(), moved.y()) < QApplication::startDragDistance())
        shell_.contentAreaTapID = shell_.contentAreaTapID() + 1;
    return false;
}

}  // namespace tessaril::ui
