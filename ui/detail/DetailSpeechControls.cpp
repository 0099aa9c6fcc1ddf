/*
 * Decides whether read-aloud controls can be offered and whether the reader is on the shown
 * document, and animates the floating panel that carries them. Registration and creation share one
 * factory. Placing, presenting and each animation tick end in applyProgress, which derives
 * position and opacity from the stored area, the optional other place and the progress. Call place
 * before setPresented, since the resting point and the panel's height come from it.
 */
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/kit/ContinuousCorners.hpp"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "app/shell/AppShellState.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Glass.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/files/FileFacts.hpp"

namespace tessaril::ui {

namespace {

constexpr int kPadding = 8;
constexpr double kRadius = 24;
// Room around the panel for its shadow (radius 12, 5 below).
constexpr int kShadowSide = 12;
constexpr int kShadowTop = 8;
constexpr int kShadowBottom = 17;

// A function-local static is built on first use, so registering from another file's static
// initialiser works in whatever order those run.
DetailSpeechControlsFactory& factory() {
    static DetailSpeechControlsFactory made;
    return made;
}

std::filesystem::path standardized(std::string location) {
    if (location.rfind("file://", 0) == 0) location.erase(0, 7);
    return std::filesystem::path(location).lexically_normal();
}

}  // namespace

void registerDetailSpeechControls(DetailSpeechControlsFactory made) { factory() = std::move(made); }

bool hasDetailSpeechControls() { return static_cast<bool>(factory()); }

QWidget* makeDetailSpeechControls(AppShellState& shell, const VaultItem& item, bool showsHeading, QWidget* parent) {
    return factory() ? factory()(shell, item, showsHeading, parent) : nullptr;
}

bool isReadableAloud(const VaultItem& item) {
    if (item.itemKind == "note") return true;
    std::string extension = item.fileExtension;
    // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence the cast.
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "pdf" || extension == "md";
}

bool isSameDocumentLocation(const std::string& a, const std::string& b) { return standardized(a) == standardized(b); }

bool readsShownDocument(const AppShellState& shell) {
    if (!shell.isReadingAloudActive || !shell.isReadingAloudActive()) return false;
    const auto source = shell.readingAloudSourcePath ? shell.readingAloudSourcePath() : std::nullopt;
    const auto& shown = shell.detailFileURL();
    if (!source || !shown) return !source && !shown;
    return isSameDocumentLocation(*source, shown->string());
}

FloatingSpeechControls::FloatingSpeechControls(QWidget* controls, QWidget* parent)
    : QWidget(parent), controls_(controls), fade_(new QGraphicsOpacityEffect(this)) {
    setObjectName("detail.speechControls.floating");
    setAttribute(Qt::WA_TranslucentBackground);
    if (controls_) controls_->setParent(this);
    setGraphicsEffect(fade_);
    motion_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        applyProgress();
    });
    connect(&motion_, &QVariantAnimation::finished, this, [this] {
        // An entrance ends here too and must leave the widget visible; only a finished exit hides
        // it.
        if (!presented_) hide();
    });
    hide();
}

QRect FloatingSpeechControls::panelRect() const {
    return QRect(kShadowSide, kShadowTop, kWidth, height() - kShadowTop - kShadowBottom);
}

void FloatingSpeechControls::place(const QRect& area) {
    area_ = area;
    applyProgress();
}

void FloatingSpeechControls::setPresented(bool presented, std::optional<QRect> place) {
    // A call that repeats the current state is dropped together with its place, so a running
    // motion is not restarted.
    if (presented == presented_) return;
    presented_ = presented;
    motion_.stop();
    // The panel's own rectangle starts (or ends) over the controls' other place, its centre on theirs.
    elsewhere_.reset();
    if (place && !place->isEmpty()) {
        const QRect panel = panelRect();
        // Subtracting the panel's offset gives the position of the whole widget, shadow room
        // included, as applyProgress needs. For a centre of (900, 300) and a panel 100 high: 900 -
        // 125 - 12 = 763 and 300 - 50 - 8 = 242.
        elsewhere_ = place->center() - QPoint(panel.width() / 2, panel.height() / 2) - panel.topLeft();
    }
    applyProgress();
    const double target = presented ? 1 : 0;
    if (presented) {
        show();
        raise();
    }
    // Under reduced motion the panel only fades, in a fixed time.
    motion_.setDuration(AccessibilityPrefs::shared().reduceMotion() ? 200 : (presented ? 250 : 200));
    // Starting from the current progress lets a reversal midway carry on from the opacity already
    // reached.
    motion_.setStartValue(progress_);
    motion_.setEndValue(target);
    motion_.start();
}

void FloatingSpeechControls::applyProgress() {
    const int innerWidth = kWidth - 2 * kPadding;
    int controlsHeight = 0;
    if (controls_) {
        controlsHeight = controls_->hasHeightForWidth() ? controls_->heightForWidth(innerWidth) : controls_->sizeHint().height();
        controls_->setGeometry(kShadowSide + kPadding, kShadowTop + kPadding, innerWidth, controlsHeight);
    }
    const int panelHeight = controlsHeight + 2 * kPadding;
    const int fullWidth = kWidth + 2 * kShadowSide;
    const int fullHeight = panelHeight + kShadowTop + kShadowBottom;
    // QRect::bottom() is the last row inside, hence the + 1. In an 800 x 600 area at the origin
    // with a panel 100 high, the widget lands at (263, 474), so the panel spans 482 to 582, 18
    // above the edge.
    const QPoint resting(area_.left() + (area_.width() - fullWidth) / 2, area_.bottom() + 1 - kBottomGap - panelHeight - kShadowTop);
    // It comes up from below the area's bottom edge, or from the controls' other place; reduced motion keeps
    // it where it rests.
    const bool moves = !AccessibilityPrefs::shared().reduceMotion();
    // By default the panel starts with its top exactly on the area's bottom edge: in that example
    // 118 lower, at 600.
    const QPoint away = elsewhere_ ? *elsewhere_ : resting + QPoint(0, panelHeight + kBottomGap);
    const QPoint at = moves ? resting + (away - resting) * (1 - progress_) : resting;
    setGeometry(at.x(), at.y(), fullWidth, fullHeight);
    fade_->setOpacity(std::clamp(progress_, 0.0, 1.0));
}

void FloatingSpeechControls::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = panelRect();
    // The shadow: black at 18 % in all, spread over 12 and lying 5 below.
    for (int step = 12; step > 0; step -= 2) {
        // The rings are filled from largest to smallest and overlap, so the darkness builds up
        // towards the panel. The radius grows with the outset to keep the corners concentric.
        const QPainterPath ring =
            continuousRoundedRect(panel.adjusted(-step / 2.0, -step / 2.0 + 5, step / 2.0, step / 2.0 + 5), kRadius + step / 2.0);
        painter.fillPath(ring, QColor(0, 0, 0, int(0.18 * 255 * (13 - step) / 42.0)));
    }
    const QPainterPath shape = continuousRoundedRect(panel, kRadius);
    painter.fillPath(shape, palette::themeChromeColor());
    paintGlass(painter, shape, palette::themeChromeColor(), GlassRole::floating);
}

}  // namespace tessaril::ui
