// The Shares page: its header, the column of package cards (or the empty state), the glass over which the
// detail drawer slides in, and the root picker the drawer opens.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "ui/sharing/ShareViews.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/sharing/ShareDrawerParts.hpp"
#include "ui/sharing/ShareRootPicker.hpp"
#include "ui/sharing/ShareText.hpp"
#include "ui/window/ModalClose.hpp"

namespace tessaril::ui {
using namespace palette;

using namespace share_drawer;
using share_text::qtext;

// MARK: Root picker sheet

// The sheet the drawer's add button presents. It holds the root picker of the drawer's package while that
// package exists; once the package is gone (deleted while the sheet is up) the sheet stays, empty, until the
// close shortcut (Esc, Ctrl+W or the window's close command) ends it. It has no dismissal of its own.
ShareRootPickerSheet::ShareRootPickerSheet(QWidget* parent) : QWidget(parent) {
    setObjectName("shares.picker.sheet");
    setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    new ModalCloseShortcutHost(0, [this] { close(); }, this);
}

void ShareRootPickerSheet::close() {
    if (const auto handler = onClose) handler();
}

void ShareRootPickerSheet::setPackage(AppShellState& shell, const SharePackageSummary* package) {
    if (!package) {
        // The content goes with its package; the empty sheet keeps the focus for Esc.
        if (picker_) {
            const bool hadFocus = picker_->isAncestorOf(QApplication::focusWidget()) || picker_->hasFocus();
            delete picker_;
            picker_ = nullptr;
            if (hadFocus) setFocus();
        }
        packageID_.reset();
        return;
    }
    if (picker_ && packageID_ == package->id) {
        picker_->setExistingRoots(package->roots);
        return;
    }
    delete picker_;
    // Each content starts afresh: no ticks, no filter, the root folder.
    picker_ = new ShareRootPicker(shell, package->roots, this);
    packageID_ = package->id;
    QPointer<ShareRootPickerSheet> guard(this);
    picker_->onCancel = [guard] {
        if (guard) guard->close();
    };
    const auto id = package->id;
    picker_->onAdd = [guard, &shell, id](std::vector<std::string> paths) {
        if (!guard) return;
        guard->close();
        shell.addShareRoots(id, paths);
    };
    layout()->addWidget(picker_);
    if (isVisible()) {
        const bool hadFocus = hasFocus();
        picker_->show();
        if (hadFocus) picker_->setFocus();
    }
}

void ShareRootPickerSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: Page

namespace {

class GlassLayer : public QWidget {
public:
    explicit GlassLayer(QWidget* parent) : QWidget(parent) {}
    std::function<void()> onTap;
    QWidget* drawer = nullptr;  // the glass draws the drawer's shadow, which falls on it

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // A thin veil of the chrome colour over header and list.
        painter.fillRect(rect(), withOpacity(themeChromeColor(), 0.32));
        if (!drawer || !drawer->isVisible()) return;
        // The drawer's shadow, 6 points to its left: black at 0.38 over 18 points (dark) or 0.09 over 10 (light).
        const bool dark = currentAppearance() == ThemeAppearance::dark;
        const double radius = dark ? 18 : 10;
        const QColor shade(0, 0, 0, qRound((dark ? 0.38 : 0.09) * 255));
        const double edge = drawer->geometry().left() - 6;
        QLinearGradient fall(QPointF(edge - radius, 0), QPointF(edge + radius, 0));
        fall.setColorAt(0, QColor(0, 0, 0, 0));
        fall.setColorAt(0.5, QColor(0, 0, 0, shade.alpha() / 2));
        fall.setColorAt(1, shade);
        painter.fillRect(QRectF(edge - radius, drawer->geometry().top(), radius + 6, drawer->height()), fall);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (onTap) onTap();
    }
};

// Assistive technology meets the glass as the button that closes the drawer, and can press it.
class GlassLayerAccessible final : public QAccessibleWidget {
public:
    explicit GlassLayerAccessible(GlassLayer* glass) : QAccessibleWidget(glass, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        auto* glass = static_cast<GlassLayer*>(widget());
        if (action == pressAction() && glass->onTap) glass->onTap();
    }
};

QAccessibleInterface* glassAccessibleFactory(const QString&, QObject* object) {
    if (auto* glass = dynamic_cast<GlassLayer*>(object)) return new GlassLayerAccessible(glass);
    return nullptr;
}

class TapArea : public QWidget {
public:
    explicit TapArea(QWidget* parent) : QWidget(parent) {}
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent*) override {
        if (onTap) onTap();
    }
};

// The drawer opens on a spring of response 0.28 s and damping 0.88, run until it settles.
constexpr SpringMotion kShareDrawerOpenSpring{0.28, 0.88};

qreal shareDrawerOpenProgress(qreal fraction) {
    if (fraction >= 1) return 1;
    return kShareDrawerOpenSpring.progress(fraction * kShareDrawerOpenSpring.settleSeconds());
}

}  // namespace

SharePackagesPage::SharePackagesPage(AppShellState& shell, const platform::Clock* clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("shares.page");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new TapArea(this);
    header->setObjectName("shares.header");
    header->onTap = [this] {
        selectedID_.reset();
        closeDrawer();
    };
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(28, 28, 28, 28);
    headerLayout->setSpacing(10);
    auto* title = new QLabel(qtext("分享"), header);
    title->setObjectName("shares.title");
    title->setFont(uiFont(24, QFont::DemiBold));
    headerLayout->addWidget(title);
    auto* subtitle = new QLabel(qtext("通过局域网分享文件和文件夹，链接将在有效期结束后自动失效。"), header);
    subtitle->setWordWrap(true);
    colour(subtitle, secondaryText());
    headerLayout->addWidget(subtitle);
    layout->addWidget(header);

    empty_ = new QWidget(this);
    empty_->setObjectName("shares.empty");
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->addStretch();
    auto* emptySymbol = new QLabel(empty_);
    emptySymbol->setObjectName("shares.empty.symbol");
    emptySymbol->setPixmap(Symbols::pixmap("square.stack.3d.up", 40, secondaryText(), 2));
    emptySymbol->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptySymbol);
    emptyLayout->addSpacing(8);
    auto* emptyTitle = new QLabel(qtext("还没有分享包"), empty_);
    emptyTitle->setFont(uiFont(17, QFont::DemiBold));
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyTitle);
    auto* emptyText = new QLabel(qtext("从文件或文件夹的右键菜单创建一个分享包。"), empty_);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    colour(emptyText, secondaryText());
    emptyLayout->addWidget(emptyText);
    emptyLayout->addStretch(2);
    layout->addWidget(empty_, 1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("shares.list");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* host = new TapArea(scroll);
    host->onTap = [this] {
        selectedID_.reset();
        closeDrawer();
    };
    list_ = new QVBoxLayout(host);
    list_->setContentsMargins(28, 0, 28, 28);
    list_->setSpacing(10);
    list_->addStretch();
    scroll->setWidget(host);
    listHost_ = scroll;
    layout->addWidget(scroll, 1);

    static const bool glassFactoryInstalled = [] {
        QAccessible::installFactory(glassAccessibleFactory);
        return true;
    }();
    (void)glassFactoryInstalled;
    auto* glass = new GlassLayer(this);
    glass->setObjectName("shares.glass");
    glass->setAccessibleName(qtext("关闭分享详情"));
    glass->onTap = [this] { closeDrawer(); };
    glass->hide();
    glass_ = glass;
    glassOpacity_ = new QGraphicsOpacityEffect(glass);
    glassOpacity_->setOpacity(0.0);
    glass->setGraphicsEffect(glassOpacity_);
    glassAnimation_ = new QPropertyAnimation(glassOpacity_, "opacity", this);
    connect(glassAnimation_, &QPropertyAnimation::finished, this, [this] {
        if (!glassShown_) glass_->hide();
    });
    drawer_ = new SharePackageDrawer(shell_, this);
    drawer_->setCurrentTime([this] { return clock_->now(); });
    drawer_->hide();
    glass->drawer = drawer_;
    drawerAnimation_ = new QPropertyAnimation(drawer_, "geometry", this);
    connect(drawerAnimation_, &QPropertyAnimation::finished, this, [this] {
        if (!drawerPackageID_) drawer_->hide();
        glass_->update();
    });
    connect(drawerAnimation_, &QPropertyAnimation::valueChanged, glass_, [this] { glass_->update(); });
    drawerFade_ = new QPropertyAnimation(this);
    drawerFade_->setPropertyName("opacity");
    connect(drawerFade_, &QPropertyAnimation::finished, this, [this] {
        // The effect goes once the fade is over: the drawer paints directly again.
        drawerFade_->setTargetObject(nullptr);
        drawer_->setGraphicsEffect(nullptr);
        if (!drawerPackageID_) drawer_->hide();
    });
    drawer_->onClose = [this] { closeDrawer(); };
    drawer_->onAdd = [this] {
        if (!drawerPackageID_) return;
        if (pickerLayer_) pickerLayer_->deleteLater();
        auto* sheet = new ShareRootPickerSheet(this);
        QPointer<ShareRootPickerSheet> guard(sheet);
        sheet->onClose = [this, guard] {
            if (!guard) return;
            guard->hide();
            guard->deleteLater();
            if (pickerLayer_ == guard) pickerLayer_ = nullptr;
        };
        // 700 × 620, centred, smaller when the page is.
        const QSize size(std::min(700, width() - 40), std::min(620, height() - 40));
        sheet->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
        pickerLayer_ = sheet;
        showPickerContent();
        sheet->show();
        sheet->raise();
        if (auto* picker = sheet->picker()) picker->setFocus();
        else sheet->setFocus();
    };

    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    ticker_->start();
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "sharePackages" || name == "shareFileReviews" || name == "shareServiceAddress" ||
            name == "shareAccessEvents")
            rebuild();
    });
    rebuild();
}

// Each showing of the page reloads the packages and the reviews of all of them.
void SharePackagesPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    shell_.refreshShareReviews();
}

// The picker sheet shows the root picker of the drawer's package, and nothing when there is none.
void SharePackagesPage::showPickerContent() {
    if (!pickerLayer_) return;
    pickerLayer_->setPackage(shell_, drawerPackageID_ ? findPackage(*drawerPackageID_) : nullptr);
}

const SharePackageSummary* SharePackagesPage::findPackage(const std::string& id) const {
    for (const auto& package : shell_.sharePackages())
        if (package.id == id) return &package;
    return nullptr;
}

// The ticker only moves the clocks: the cards' status columns and the drawer's time-dependent texts.
void SharePackagesPage::tick() {
    const auto now = clock_->now();
    for (auto* card : cards_) card->update(card->package(), selectedID_ == card->package().id, now);
    if (drawerPackageID_)
        if (const auto* package = findPackage(*drawerPackageID_)) {
            drawer_->setShareURL(shareLinkText(*package, shell_.shareLinkURL(package->id), now));
            drawer_->setTime(now);
        }
}

void SharePackagesPage::rebuild() {
    const auto now = clock_->now();
    const auto& packages = shell_.sharePackages();
    empty_->setVisible(packages.empty());
    listHost_->setVisible(!packages.empty());
    // Cards are kept by package id, in list order.
    std::map<std::string, SharePackageCard*> byID;
    for (auto* card : cards_) byID[card->package().id] = card;
    std::vector<SharePackageCard*> ordered;
    for (const auto& package : packages) {
        SharePackageCard* card = nullptr;
        if (auto found = byID.find(package.id); found != byID.end()) {
            card = found->second;
            byID.erase(found);
        } else {
            card = new SharePackageCard(shell_, list_->parentWidget());
            card->setCurrentTime([this] { return clock_->now(); });
            const auto id = package.id;
            card->action = [this, id] { openDrawer(id); };
            card->onCopyAttempt = [this, id] {
                selectedID_ = id;
                rebuild();
            };
        }
        card->update(package, selectedID_ == package.id, now);
        ordered.push_back(card);
    }
    for (auto& [id, card] : byID) delete card;
    for (auto* card : ordered) list_->removeWidget(card);
    for (std::size_t i = 0; i < ordered.size(); ++i) list_->insertWidget(static_cast<int>(i), ordered[i]);
    cards_ = ordered;
    if (drawerPackageID_) {
        if (const auto* package = findPackage(*drawerPackageID_)) {
            wireDrawer(package->id);
            std::vector<std::string> others;
            for (const auto& other : packages)
                if (other.id != package->id) others.push_back(other.name);
            drawer_->setExistingNames(std::move(others));
            drawer_->setShareURL(shareLinkText(*package, shell_.shareLinkURL(package->id), now));
            const auto reviews = shell_.shareFileReviews().find(package->id);
            drawer_->setReviews(reviews != shell_.shareFileReviews().end() ? reviews->second : std::vector<ShareFileReview>{});
            const auto events = shell_.shareAccessEvents().find(package->id);
            drawer_->setAccessEvents(events != shell_.shareAccessEvents().end() ? events->second
                                                                                : std::vector<SharePackageAccessEvent>{});
            drawer_->setPackage(*package, now);
            drawer_->setWorking(isAddingRoots_);
            drawer_->show();
        } else {
            drawer_->hide();  // orphaned: the glass stays until tapped
        }
    }
    showPickerContent();
    layoutOverlay();
}

// The drawer slides in from the right edge (0.28 s, easing out like a damped spring) and out again (0.28 s,
// ease in and out); the glass fades in (0.18 s) as it opens and fades out 0.07 s after a close, unless an open
// came in between. With reduce motion the drawer fades in place and every step takes 0.12 s, the glass going
// at once after a close.
void SharePackagesPage::openDrawer(const std::string& packageID) {
    selectedID_ = packageID;
    ++glassTransition_;
    if (!glassShown_) fadeGlass(true);
    const bool changed = drawerPackageID_ != packageID;
    // Open (or opening) already: the drawer switches to the package where it is. Otherwise it slides in from
    // where it is now: off the edge, or part of the way out.
    const bool wasOpen = drawerPackageID_.has_value() && drawer_->isVisible();
    const QRect from = drawer_->isVisible() ? drawer_->geometry() : drawerFrame(false);
    // A drawer that was closed opens as new: on its contents tab, the name not in editing.
    if (!drawerPackageID_) drawer_->resetViewState();
    drawerPackageID_ = packageID;
    if (changed) shell_.refreshShareThumbnails(packageID);
    rebuild();
    glass_->raise();
    drawer_->raise();
    if (!wasOpen && drawer_->isVisible()) {
        if (AccessibilityPrefs::shared().reduceMotion()) fadeDrawer(true);
        else slideDrawer(from, true);
    }
}

void SharePackagesPage::closeDrawer() {
    if (!drawerPackageID_ && !glassShown_) return;
    const int transition = ++glassTransition_;
    const bool drawerShown = drawerPackageID_.has_value() && drawer_->isVisible();
    drawerPackageID_.reset();
    const bool reduceMotion = AccessibilityPrefs::shared().reduceMotion();
    if (drawerShown && reduceMotion) fadeDrawer(false);
    else if (drawerShown) slideDrawer(drawer_->geometry(), false);
    else drawer_->hide();
    // The glass stays shown through the closing and goes in the late step.
    QTimer::singleShot(reduceMotion ? 0 : 70, this, [this, transition] {
        if (transition == glassTransition_ && !drawerPackageID_) fadeGlass(false);
    });
    rebuild();
}

bool SharePackagesPage::isGlassVisible() const { return glassShown_; }

bool SharePackagesPage::isAnimating() const {
    return drawerAnimation_->state() == QAbstractAnimation::Running || glassAnimation_->state() == QAbstractAnimation::Running ||
           drawerFade_->state() == QAbstractAnimation::Running;
}

int SharePackagesPage::drawerWidth(int pageWidth) { return std::min(static_cast<int>(pageWidth * 0.82), 620); }

void SharePackagesPage::wireDrawer(const std::string& id) {
    drawer_->onRemove = [this, id](const SharePackageNode& node) { shell_.removeShareRoot(id, node.managedPath); };
    drawer_->onReorder = [this, id](const std::optional<std::string>& parentID, const std::string& nodeID,
                                    const std::string& targetID, bool after) {
        shell_.moveShareNode(id, parentID, nodeID, targetID, after);
    };
    drawer_->onQuickLook = [this](const SharePackageNode& node) {
        if (auto url = shell_.managedFileURL(node.managedPath)) shell_.showQuickLook(*url);
    };
    drawer_->onApprove = [this, id](const std::string& nodeID, bool autoShareUpdates) {
        shell_.approveShareReviews(id, nodeID, autoShareUpdates);
    };
    drawer_->onLoadReviews = [this, id] { shell_.checkShareFiles(id); };
    drawer_->onRename = [this, id](const std::string& name) { shell_.renameSharePackage(id, name); };
    drawer_->onStop = [this, id] { shell_.stopSharePackage(id); };
    drawer_->onResume = [this, id] { shell_.resumeSharePackage(id); };
    drawer_->onReset = [this, id](double seconds) { shell_.resetSharePackage(id, static_cast<std::int64_t>(seconds)); };
    drawer_->onSetPassword = [this, id](bool required) { shell_.setSharePassword(id, required); };
    drawer_->onDelete = [this, id] { shell_.deleteSharePackage(id); };
    drawer_->onLoadAccessEvents = [this, id] { shell_.loadShareAccessEvents(id); };
    drawer_->thumbnailURLForNode = [this, id](const SharePackageNode& node) -> std::optional<std::filesystem::path> {
        const auto* package = findPackage(id);
        if (!package || !shell_.store) return std::nullopt;
        return shell_.store->shareThumbnailURL(package->id, package->manifestVersion, node.id);
    };
}

QRect SharePackagesPage::drawerFrame(bool open) const {
    const int w = drawerWidth(width());
    return QRect(open ? width() - w : width(), 0, w, height());
}

void SharePackagesPage::slideDrawer(const QRect& from, bool open) {
    drawerAnimation_->stop();
    if (open) {
        drawerAnimation_->setDuration(static_cast<int>(std::lround(kShareDrawerOpenSpring.settleSeconds() * 1000)));
        QEasingCurve spring(QEasingCurve::Custom);
        spring.setCustomType(shareDrawerOpenProgress);
        drawerAnimation_->setEasingCurve(spring);
    } else {
        drawerAnimation_->setDuration(280);
        drawerAnimation_->setEasingCurve(easeInOutCurve());
    }
    drawerAnimation_->setStartValue(from);
    drawerAnimation_->setEndValue(drawerFrame(open));
    drawer_->show();
    drawerAnimation_->start();
}

// Reduce motion: the drawer stands at its place and only its opacity changes.
void SharePackagesPage::fadeDrawer(bool in) {
    drawerAnimation_->stop();
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(drawer_->graphicsEffect());
    const double from = effect ? effect->opacity() : (in ? 0.0 : 1.0);
    drawerFade_->stop();
    if (!effect) {
        effect = new QGraphicsOpacityEffect(drawer_);
        effect->setOpacity(from);
        drawer_->setGraphicsEffect(effect);
    }
    drawerFade_->setTargetObject(effect);
    drawerFade_->setDuration(120);
    drawerFade_->setEasingCurve(in ? easeOutCurve() : easeInOutCurve());
    drawerFade_->setStartValue(from);
    drawerFade_->setEndValue(in ? 1.0 : 0.0);
    drawer_->setGeometry(drawerFrame(true));
    drawer_->show();
    drawerFade_->start();
}

void SharePackagesPage::fadeGlass(bool in) {
    glassAnimation_->stop();
    glassAnimation_->setDuration(AccessibilityPrefs::shared().reduceMotion() ? 120 : 180);
    glassAnimation_->setEasingCurve(easeOutCurve());
    glassAnimation_->setStartValue(glass_->isVisible() ? glassOpacity_->opacity() : 0.0);
    glassAnimation_->setEndValue(in ? 1.0 : 0.0);
    glassShown_ = in;
    if (in) glass_->show();
    glassAnimation_->start();
}

void SharePackagesPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutOverlay();
}

void SharePackagesPage::layoutOverlay() {
    glass_->setGeometry(rect());
    // A slide under way keeps its own frame; it ends where the drawer belongs.
    if (drawerAnimation_->state() == QAbstractAnimation::Running) {
        drawerAnimation_->setEndValue(drawerFrame(drawerPackageID_.has_value()));
        return;
    }
    drawer_->setGeometry(drawerFrame(true));
}

}  // namespace tessaril::ui