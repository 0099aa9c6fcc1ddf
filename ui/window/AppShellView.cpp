#include "ui/window/AppShellView.hpp"

#include <QHBoxLayout>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <vector>

#include "localization/L10n.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/Paths.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ContentSurface.hpp"
#include "ui/window/MainAreaView.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/SidebarView.hpp"

namespace tessaril::ui {

namespace {

// The logo fitted into `side` pixels and softened by a blur of radius 0.5 (a separable Gaussian of sigma 0.5:
// each pixel keeps 0.787 of itself and takes 0.1065 from each neighbour, across and down).
QImage softenedLogo(const QImage& logo, int side) {
    if (logo.isNull() || side <= 0) return {};
    QImage image = logo.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    constexpr double kSide = 0.1065, kMiddle = 0.787;
    const auto pass = [&](bool across) {
        QImage out(image.size(), image.format());
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const auto at = [&](int dx, int dy) {
                    const int px = std::clamp(x + dx, 0, image.width() - 1), py = std::clamp(y + dy, 0, image.height() - 1);
                    return image.pixel(px, py);
                };
                const QRgb before = across ? at(-1, 0) : at(0, -1), here = at(0, 0), after = across ? at(1, 0) : at(0, 1);
                const auto mix = [&](int (*channel)(QRgb)) {
                    return std::clamp(static_cast<int>(std::lround(kSide * channel(before) + kMiddle * channel(here) +
                                                                   kSide * channel(after))),
                                      0, 255);
                };
                out.setPixel(x, y, qRgba(mix(qRed), mix(qGreen), mix(qBlue), mix(qAlpha)));
            }
        }
        image = out;
    };
    pass(true);
    pass(false);
    return image;
}

}  // namespace

namespace {

VideoPlayerModeFactory& playerModeFactory() {
    static VideoPlayerModeFactory factory;
    return factory;
}

// The root views of the app. The voice management overlay is a layer of the table, but it can also be put
// over a window directly; either way it tells the views that follow the overlay flags when it comes and
// goes, and the root views then block their content like any sheet's.
std::vector<QPointer<AppShellView>>& rootViews() {
    static std::vector<QPointer<AppShellView>> views;
    return views;
}

}  // namespace

const QImage& StartupLoadingView::bundledLogo() {
    static const QImage logo = [] {
        QImageReader reader(QString::fromStdString((platform::resourcesDirectory() / "share" / "ShareBrandLogo.png").string()));
        return reader.read();
    }();
    return logo;
}

StartupLoadingView::StartupLoadingView(QImage logo, QWidget* parent) : QWidget(parent), logo_(std::move(logo)) {
    setObjectName("startup.loading");
    setAccessibleName(QString::fromStdString(L10n::localizedString("Tessaril", L10n::currentLanguageCode())));
    if (logo_.isNull()) {
        spinner_ = new BusySpinner(this);
        spinner_->setObjectName("startup.spinner");
        return;
    }
    // One round runs up and back down over twice the breathing time; each way follows the ease-in-out
    // curve, so the logo never jumps back to dim at the top.
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    animation_.setDuration(2 * kBreathMilliseconds);
    animation_.setLoopCount(-1);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        static const QEasingCurve easeInOut = easeInOutCurve();
        const double round = value.toDouble(), way = round < 0.5 ? 2 * round : 2 - 2 * round;
        opacity_ = kDimOpacity + (1 - kDimOpacity) * easeInOut.valueForProgress(std::clamp(way, 0.0, 1.0));
        update();
    });
}

double StartupLoadingView::paintedOpacity() const {
    return AccessibilityPrefs::shared().reduceMotion() ? 1.0 : opacity_;
}

void StartupLoadingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!logo_.isNull() && !AccessibilityPrefs::shared().reduceMotion()) animation_.start();
}

void StartupLoadingView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    animation_.stop();
    opacity_ = kDimOpacity;
}

void StartupLoadingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (spinner_) spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void StartupLoadingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), palette::themeChromeColor());
    if (logo_.isNull()) return;  // the spinner turns on its own
    const QRectF box(width() / 2.0 - 44, height() / 2.0 - 44, 88, 88);
    painter.setOpacity(paintedOpacity());
    const int side = static_cast<int>(std::lround(88 * devicePixelRatioF()));
    if (softened_.isNull() || softenedSide_ != side) {
        softened_ = softenedLogo(logo_, side);
        softenedSide_ = side;
    }
    const QSizeF scaled = QSizeF(softened_.size()) / devicePixelRatioF();
    painter.drawImage(QRectF(box.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), softened_);
}

void registerVideoPlayerModeView(VideoPlayerModeFactory factory) { playerModeFactory() = std::move(factory); }

AppShellView::AppShellView(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell) {
    setObjectName("app.shell");
    setAttribute(Qt::WA_OpaquePaintEvent);  // paints every pixel: nothing beneath needs painting first
    startup_ = new StartupLoadingView(StartupLoadingView::bundledLogo(), this);
    chrome_ = new QWidget(this);
    chrome_->setObjectName("app.chrome");
    auto* row = new QHBoxLayout(chrome_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new SidebarView(shell_, clock, chrome_);
    mainArea_ = new MainAreaView(shell_, clock, chrome_);
    row->addWidget(sidebar_);
    row->addWidget(mainArea_, 1);
    shadow_ = new ConnectedContentShadow(chrome_);
    mainArea_->attachShadow(shadow_);
    layers_ = new RootLayerHost(shell_, this);
    // Only a change of the voice manager's flag matters here, and the refresh is queued: the other flags
    // change while layers are being made, inside a refresh.
    static const bool followsOverlays = [] {
        EditorOverlayFlags::addCursorRefresher([] {
            static bool voiceManagementShown = false;
            if (EditorOverlayFlags::shared().voiceManagementShown == voiceManagementShown) return;
            voiceManagementShown = EditorOverlayFlags::shared().voiceManagementShown;
            auto& views = rootViews();
            views.erase(std::remove(views.begin(), views.end(), nullptr), views.end());
            for (const auto& view : std::vector<QPointer<AppShellView>>(views))
                if (view) QMetaObject::invokeMethod(view, [view] { if (view) view->refresh(); }, Qt::QueuedConnection);
        });
        return true;
    }();
    (void)followsOverlays;
    rootViews().emplace_back(this);
    ModalCloseCoordinator::shared().installKeyMonitorIfNeeded();
    QPointer<AppShellView> self(this);
    // The close command speaks to the window in front (the active one, else the main window), as Ctrl+W does:
    // a child window or floating panel in front closes before any tab.
    shell_.closeTopmostModal = [self] { return self && ModalCloseCoordinator::shared().closeTopmostModal(nullptr); };
    connect(&shell_, &AppShellState::published, this, [this](const QString&) { refresh(); });
    refresh();
}

AppShellView::~AppShellView() {
    // The pages go here, while this view is whole, and without being heard: a page may publish on its way
    // out (a running layout optimisation ends), and no view torn down beside it may react to that.
    const QSignalBlocker quiet(&shell_);
    std::vector<QPointer<QWidget>> children;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) children.emplace_back(child);
    for (const auto& child : children) delete child.data();
}

bool AppShellView::isMainContentBlocked() const {
    return !mainContentBlocker(shell_).isEmpty() || EditorOverlayFlags::shared().voiceManagementShown;
}

void AppShellView::refresh() {
    // The loading view also stays while the restored start-up document is still opening.
    const bool loading = shell_.isStartupLoadingVisible();
    startup_->setVisible(loading);
    // Player mode: the active video alone in the window, instead of the sidebar and the main area.
    const bool playerMode = !loading && shell_.isVideoPlayerModeActive() && shell_.activeItem() && shell_.detailFileURL();
    const std::string playerKey = playerMode ? shell_.activeItem()->id + "|" + shell_.detailFileURL()->string() : std::string();
    if (playerMode_ && playerKey != playerModeKey_) {
        playerMode_->hide();
        playerMode_->deleteLater();  // the mode may end from inside its own key handling
        playerMode_ = nullptr;
        playerModeKey_.clear();
    }
    if (playerMode && !playerMode_ && playerModeFactory()) {
        playerMode_ = playerModeFactory()(shell_, this);
        if (playerMode_) {
            playerModeKey_ = playerKey;
            playerMode_->setGeometry(rect());
            const auto stacked = layers_->stackedLayers();
            if (stacked.empty()) playerMode_->raise();
            else playerMode_->stackUnder(stacked.front());
            playerMode_->show();
        }
    }
    chrome_->setVisible(!loading && !playerMode_);
    const bool blocked = isMainContentBlocked();
    if (chrome_->isEnabled() == blocked) {
        // Disabling the content moves the keyboard off it; the layer that blocks it gives it back.
        if (blocked) layers_->noteFocusBeforeBlocking(window()->focusWidget());
        chrome_->setEnabled(!blocked);
    }
    if (tooltipsAllowed(chrome_) == blocked) setTooltipsAllowed(chrome_, !blocked);
    layers_->refresh();
    if (!blocked) layers_->noteFocusBeforeBlocking(nullptr);
    refreshCloseWhileReadingAlert();
}

QMessageBox* AppShellView::closeWhileReadingAlert() const { return closeWhileReading_.data(); }

void AppShellView::refreshCloseWhileReadingAlert() {
    const bool pending = shell_.pendingSpeechTabCloseID().has_value();
    if (!pending) {
        if (closeWhileReading_) closeWhileReading_->close();
        return;
    }
    if (closeWhileReading_) return;
    const auto looked = [](const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); };
    auto* alert = new QMessageBox(QMessageBox::Warning, looked("正在朗读，确定要关闭当前页面吗？"),
                                  looked("正在朗读，确定要关闭当前页面吗？"), QMessageBox::NoButton, this);
    alert->setObjectName("tab.closeWhileReading");
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    QPushButton* cancel = alert->addButton(looked("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("tab.closeWhileReading.cancel");
    QPushButton* confirm = alert->addButton(looked("确定"), QMessageBox::AcceptRole);
    confirm->setObjectName("tab.closeWhileReading.confirm");
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    // The confirmation takes the held request before the dismissal would drop it; any other way out cancels.
    connect(alert, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* button) {
        if (button == confirm) shell_.confirmPendingTabClose();
    });
    connect(alert, &QMessageBox::finished, this, [this] { shell_.cancelPendingTabClose(); });
    closeWhileReading_ = alert;
    alert->open();
}

void AppShellView::paintEvent(QPaintEvent*) {
    // The chrome background behind every layer: grey 245 in light, 27 in dark.
    QPainter painter(this);
    painter.fillRect(rect(), palette::chromeBackground());
}

void AppShellView::resizeEvent(QResizeEvent*) {
    startup_->setGeometry(rect());
    chrome_->setGeometry(rect());
    layers_->resizeLayers(rect());
    if (playerMode_) playerMode_->setGeometry(rect());
    mainArea_->attachShadow(shadow_);
}

}  // namespace tessaril::ui
