#include "ui/window/MainAreaView.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>

#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/detail/LightNotificationOverlay.hpp"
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

}  // namespace

MainAreaView::MainAreaView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), cache_(new ShortLivedPageCache(clock, this)), topBar_(new TopBarView(shell, this)),
      tabStrip_(new DocumentTabBarView(shell, clock, this)), surface_(new ContentSurfaceView(this)),
      toasts_(new LightNotificationOverlay(shell.lightNotificationCenter(), this)) {
    setObjectName("main-area");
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
    connect(cache_, &ShortLivedPageCache::mountedChanged, this, &MainAreaView::syncPages);
    connect(&shell_, &AppShellState::published, this, &MainAreaView::published);
    qApp->installEventFilter(this);
    cache_->activate(shell_.selectedPage());
    wasShowingDetail_ = isShowingDetail();
    syncPages();
    syncDetail();
    relayout();
}

MainAreaView::~MainAreaView() { qApp->removeEventFilter(this); }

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
        cache_->activate(shell_.selectedPage());
        syncPages();
    } else if (name == QLatin1String("activeNote") || name == QLatin1String("activeItem") ||
               name == QLatin1String("isOpeningDetailItem")) {
        const bool showing = isShowingDetail();
        if (showing != wasShowingDetail_) {
            wasShowingDetail_ = showing;
            const auto origin = shell_.detailOrigin;
            cache_->pin(showing && origin ? std::optional<AppPageID>(origin->page) : std::nullopt);
            detailFadeFinished_ = false;
            if (showing)
                QTimer::singleShot(100, this, [this] {
                    if (isShowingDetail()) {
                        detailFadeFinished_ = true;
                        syncPages();
                    }
                });
        }
        syncDetail();
        syncPages();
    } else if (name == QLatin1String("isSearchTabOpen") || name == QLatin1String("documentTabs")) {
        relayout();
    } else if (name == QLatin1String("isTagFilterPanelExpanded")) {
        surface_->update();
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
            view = makePageView(page, shell_, surface_);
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
        setPageActive(view, active);
    }
    const bool showsOther = !detail && !ShortLivedPageCache::isRetainable(selected);
    if (!showsOther || otherPageID_ != selected) {
        delete otherPage_.data();
        otherPage_ = nullptr;
        otherPageID_.reset();
    }
    if (showsOther && !otherPage_) {
        otherPage_ = makePageView(selected, shell_, surface_);
        otherPageID_ = selected;
        otherPage_->setGeometry(surface_->rect());
        otherPage_->show();
    }
    if (detail_) detail_->raise();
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
        toasts_->raise();
    }
}

void MainAreaView::attachShadow(ConnectedContentShadow* shadow) {
    shadow_ = shadow;
    updateShadow();
}

QRectF MainAreaView::contentRect() const {
    const bool strip = shell_.showsDocumentTabBar();
    const double top = TopBarView::heightFor(strip) + (strip ? DocumentTabBarView::kHeight : 0);
    return QRectF(0, top, width(), std::max(height() - top - 9, 0.0));
}

std::optional<QRectF> MainAreaView::tabRect() const {
    if (!shell_.showsDocumentTabBar() || !selectedTabFrame_) return std::nullopt;
    return selectedTabFrame_->translated(0, TopBarView::heightFor(true));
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
    const bool strip = shell_.showsDocumentTabBar();
    const int top = TopBarView::heightFor(strip);
    topBar_->setGeometry(0, 0, width(), top);
    tabStrip_->setVisible(strip);
    if (strip) tabStrip_->setGeometry(0, top, width(), DocumentTabBarView::kHeight);
    const QRect content = contentRect().toRect();
    surface_->setGeometry(content);
    tabStrip_->raise();
    // The toasts stay above the page and the detail.
    toasts_->placeOver(content);
    topBar_->refresh();
    updateShadow();
}

void MainAreaView::resizeEvent(QResizeEvent*) { relayout(); }

void MainAreaView::moveEvent(QMoveEvent*) { updateShadow(); }

bool MainAreaView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A press travels up through the parents of its target: it is counted once.
        const std::pair<quint64, QPointF> key{mouse->timestamp(), mouse->globalPosition()};
        if (widget && (widget == surface_ || surface_->isAncestorOf(widget)) && key != lastCountedPress_) {
            lastCountedPress_ = key;
            shell_.contentAreaTapID = shell_.contentAreaTapID() + 1;
        }
    }
    return false;
}

}  // namespace tessaril::ui
