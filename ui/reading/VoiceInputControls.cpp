/*
 * Draws a floating bar for dictation: the live transcript on top, an optional row for a speech
 * model download, and a line of controls below with cancel, language badge, status or waveform,
 * retry or stop, and one extra button. The bar keeps hardly any state of its own. Its texts,
 * colours and visibility are worked out again in refresh() from two sources, the speech service
 * and the configuration the host sets, whenever the service reports a change, a configuration
 * arrives, the bar is resized, or the language or palette changes. Clicks go the other way: each
 * button calls a handler in the configuration, and the bar changes once new state comes back.
 */
#include "ui/reading/VoiceInputControls.hpp"
#include "ui/kit/ShownFraction.hpp"

#include <QAccessible>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/dictation/SpeechInputService.hpp"
#include "localization/L10n.hpp"
#include "speech/recognition/DictationText.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui {
namespace {

// Looks the key up in the language current at the time of the call, so running refresh() again is
// enough to translate the bar.
QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Cuts the percentage down instead of rounding it, so a shown fraction of 0.996 reads 99 and not
// 100. The arguments are used twice, first to choose the template and then to fill it.
QString percentText(double fraction) {
    const std::vector<std::string> arguments{std::to_string(static_cast<int>(std::trunc(shownFraction(fraction) * 100)))};
    const auto code = L10n::currentLanguageCode();
    return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedTemplate("item.downloadProgress", code, arguments), arguments));
}

// Scales the alpha the colour already has instead of replacing it: 0.5 on a colour that is half
// transparent gives 0.25.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

// The text cut to `lines` lines at `width`, the last one ending in an ellipsis when more would follow.
QString elidedToLines(const QString& value, const QFont& font, int width, int lines) {
    // Without a width there is nothing to break lines against, so the text comes back whole.
    if (width <= 0) return value;
    QTextLayout layout(value, font);
    layout.beginLayout();
    QString result = value;
    for (int n = 1;; ++n) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (n == lines) {
            // Text remains after the last permitted line. Everything from that line's start is
            // elided as one piece, so the ellipsis falls at the end of this line and the lines
            // above keep their breaks.
            if (line.textStart() + line.textLength() < value.size()) {
                const QString rest = value.mid(line.textStart());
                result = value.left(line.textStart()) + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
            }
            break;
        }
    }
    layout.endLayout();
    return result;
}

// Equal to the bar that a level of 0.04 gives in barHeights(): 22 * 0.04 + 3 = 3.88.
constexpr double idleBarHeight = 3.88;
// Shared by the waveform, the centre area and sizeHint(). The circle buttons carry their own 28,
// which has to change along with it.
constexpr int rowHeight = 28;
// Both preview limits measure the text alone; the label's top margin of 8 is added afterwards.
constexpr int minimumPreview = 56;
constexpr int maximumPreview = 120;

}  // namespace

// ---- waveform

VoiceLevelWaveform::VoiceLevelWaveform(QWidget* parent) : QWidget(parent) {
    setFixedHeight(rowHeight);
    // Mouse events pass through to the widget underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The animation runs from 0 to 1, and shownHeights() uses its value as the blend between old
    // and new bars.
    animation_.setDuration(80);
    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    animation_.setEasingCurve(QEasingCurve::Linear);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

// Bars are 2 wide with gaps of 2, so n bars take 4n - 2. A width of 100 gives floor(102 / 4) = 25
// bars, which fill 98. A width too small for a bar still yields one, so callers never get an empty
// list.
int VoiceLevelWaveform::barCount(double width) { return std::max(1, static_cast<int>(std::floor((width + 2) / 4))); }

// Gives one height per bar, oldest level first. When there are more levels than bars the newest
// are kept; when there are fewer, the bars on the left stay idle. With a width of 18 there are 5
// bars, so 3 levels leave bars 0 and 1 at the idle height and fill bars 2 to 4.
std::vector<double> VoiceLevelWaveform::barHeights(const std::vector<double>& levels, double width) {
    const int n = barCount(width);
    const std::size_t taken = std::min<std::size_t>(levels.size(), static_cast<std::size_t>(n));
    const std::size_t missing = static_cast<std::size_t>(n) - taken;
    std::vector<double> heights(static_cast<std::size_t>(n), idleBarHeight);
    for (std::size_t i = missing; i < heights.size(); ++i) {
        const double level = levels[levels.size() - taken + (i - missing)];
        // A level of 0 gives 3 and a level of 1 gives 25, which fits in the row of 28. The floor
        // of 2 keeps a bar at least as tall as it is wide.
        heights[i] = std::max(2.0, 22.0 * level + 3.0);
    }
    return heights;
}

void VoiceLevelWaveform::setLevels(const std::vector<double>& levels) {
    // Equal levels leave a running animation alone, so a refresh for some other reason doesn't
    // restart it.
    if (levels == levels_) return;
    // Must come before levels_ is replaced and the animation stopped, since shownHeights() reads
    // both. Starting from what is on screen keeps the bars from jumping when new levels arrive in
    // the middle of a blend.
    from_ = shownHeights();
    levels_ = levels;
    // start() does nothing on a running animation, so it has to be stopped first to begin again at
    // 0.
    animation_.stop();
    animation_.start();
    update();
}

// Gives the heights to draw at this moment. Each bar blends from its own earlier height: halfway
// through, one going from 4 to 14 stands at 9.
std::vector<double> VoiceLevelWaveform::shownHeights() const {
    auto target = barHeights(levels_, width());
    const double t = animation_.state() == QAbstractAnimation::Running ? animation_.currentValue().toDouble() : 1.0;
    // After a resize the old list may have another number of bars and can't be paired with the new
    // one, so the target is shown at once. The same test guards the indexing of from_ below.
    if (t >= 1.0 || from_.size() != target.size()) return target;
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = from_[i] + (target[i] - from_[i]) * t;
    return target;
}

void VoiceLevelWaveform::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(palette::secondaryText(), 0.68));
    const auto heights = shownHeights();
    // The gap after the last bar isn't counted. With 25 bars the total is 98, so at a width of 100
    // the first bar starts at x = 2.
    const double total = 4.0 * static_cast<double>(heights.size()) - 2.0;
    double x = width() - total;  // trailing-aligned: the newest level is the rightmost bar
    for (double h : heights) {
        const QRectF bar(x, (height() - h) / 2.0, 2.0, h);
        painter.drawPath(continuousRoundedRect(bar, 1.0));  // a capsule
        x += 4.0;
    }
}

// ---- circle button

VoiceCircleButton::VoiceCircleButton(const QString& identifier, std::string symbol, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
    setObjectName(identifier);
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

void VoiceCircleButton::setSymbol(std::string symbol) {
    symbol_ = std::move(symbol);
    update();
}

void VoiceCircleButton::setProminent(bool prominent) {
    if (prominent_ == prominent) return;
    prominent_ = prominent;
    update();
}

void VoiceCircleButton::setLabel(const QString& label) {
    // The same words serve assistive tools and the tooltip, so an icon without text still has a
    // name.
    setAccessibleName(label);
    attachTooltip(this, label, TooltipPlacement::bottom);
}

// Limits clicks to the drawn disc of radius 14. The point (2, 2) lies 12 left of and 12 above the
// centre, and 144 + 144 = 288 is more than 196, so the corners of the square don't react.
bool VoiceCircleButton::hitButton(const QPoint& position) const {
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QPointF d = QPointF(position) - centre;
    return d.x() * d.x() + d.y() * d.y() <= 14.0 * 14.0;
}

void VoiceCircleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so the disc and the symbol fade together.
    if (!isEnabled()) painter.setOpacity(0.35);
    const QRectF circle(0, 0, 28, 28);
    const QColor foreground = prominent_ ? QColor(Qt::white) : withAlpha(palette::primaryText(), 0.78);
    painter.setPen(Qt::NoPen);
    painter.setBrush(prominent_ ? palette::accent() : withAlpha(palette::primaryText(), 0.055));
    painter.drawEllipse(circle);
    if (symbol_ == "stop.fill") {
        // A filled square: the symbol set has only outlines.
        painter.setBrush(foreground);
        painter.drawRoundedRect(QRectF(9.5, 9.5, 9, 9), 1.6, 1.6);
        return;
    }
    Symbols::paint(painter, circle, symbol_, 11, foreground, 2.6);
}

// ---- the bar

VoiceInputControls::VoiceInputControls(SpeechInputService& service, QWidget* parent)
    : QWidget(parent), service_(&service) {
    // paintEvent() fills only a rounded shape, so the corners have to show what lies behind the
    // bar.
    setAttribute(Qt::WA_TranslucentBackground);
    // The panel floats: black at 10 %, a 12-point shadow radius (Qt's blur radius is about twice that), 5 below.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, qRound(0.10 * 255)));
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 5);
    setGraphicsEffect(shadow);
    auto* column = new QVBoxLayout(this);
    // sizeHint() and modelRowHeight() repeat these margins and the spacing as plain numbers, so
    // all three places must change together.
    column->setContentsMargins(9, 10, 9, 10);
    column->setSpacing(8);

    preview_ = new QScrollArea(this);
    preview_->setObjectName("voice.input.live-transcript");
    preview_->setFrameShape(QFrame::NoFrame);
    preview_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview_->setWidgetResizable(true);
    preview_->viewport()->setAutoFillBackground(false);
    preview_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    transcript_ = new QLabel(preview_);
    transcript_->setObjectName("voice-transcript");
    transcript_->setWordWrap(true);
    transcript_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The top margin of 8 is the one fitPreview() takes off and puts back around the height
    // limits.
    transcript_->setContentsMargins(10, 8, 10, 0);
    transcript_->setFont(uiFont(12));
    // Rich text is needed for the line height that refresh() sets, which is why the transcript has
    // to be escaped there.
    transcript_->setTextFormat(Qt::RichText);
    preview_->setWidget(transcript_);
    preview_->setFixedHeight(minimumPreview + 8);
    column->addWidget(preview_);

    modelRow_ = new QWidget(this);
    modelRow_->setObjectName("voice.input.model");
    auto* modelColumn = new QVBoxLayout(modelRow_);
    modelColumn->setContentsMargins(10, 0, 10, 0);
    modelColumn->setSpacing(6);
    modelFailure_ = new QLabel(modelRow_);
    modelFailure_->setObjectName("voice.input.model.error");
    modelFailure_->setWordWrap(true);
    modelFailure_->setFont(uiFont(10));
    modelColumn->addWidget(modelFailure_);
    auto* modelLine = new QHBoxLayout();
    modelLine->setContentsMargins(0, 0, 0, 0);
    modelLine->setSpacing(8);
    modelStage_ = new QLabel(modelRow_);
    modelStage_->setObjectName("voice.input.model.stage");
    modelStage_->setFont(uiFont(11));
    modelLine->addWidget(modelStage_);
    modelBar_ = new QProgressBar(modelRow_);
    modelBar_->setObjectName("voice.input.model.bar");
    modelBar_->setTextVisible(false);
    modelBar_->setFixedHeight(6);
    modelLine->addWidget(modelBar_, 1);
    modelPercent_ = new QLabel(modelRow_);
    modelPercent_->setObjectName("voice.input.model.percent");
    QFont digits = uiFont(11);
    digits.setFamilies({"DejaVu Sans Mono", "monospace"});
    modelPercent_->setFont(digits);
    modelLine->addWidget(modelPercent_);
    modelButton_ = new KitButton(ButtonStyle::compactSecondary, {}, modelRow_);
    modelButton_->setObjectName("voice.input.model.download");
    // Looks the offer up at the time of the click, since the configuration may have changed after
    // the button was set up.
    connect(modelButton_, &QAbstractButton::clicked, this, [this] {
        // A handler may set another configuration, which destroys the running closure: each is called through a copy.
        if (!configuration_.modelDownload) return;
        if (const auto download = configuration_.modelDownload->onDownload) download();
    });
    modelLine->addWidget(modelButton_);
    modelLine->addStretch(0);
    modelColumn->addLayout(modelLine);
    // Starts hidden; refreshModelDownload() shows the row once the configuration has an offer.
    modelRow_->hide();
    column->addWidget(modelRow_);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // Created without an object name, like the stop and extra buttons: refresh() takes theirs from
    // the configuration.
    cancel_ = new VoiceCircleButton({}, "xmark", this);
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (const auto cancel = configuration_.onCancel) cancel();
    });
    row->addWidget(cancel_);

    badge_ = new QToolButton(this);
    badge_->setObjectName("voice.input.locale");
    badge_->setFixedSize(24, 28);
    badge_->setPopupMode(QToolButton::InstantPopup);
    badge_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    badge_->setFont(uiFont(10, QFont::Medium));
    badge_->setCursor(Qt::PointingHandCursor);
    auto* menu = new QMenu(badge_);
    menu->setObjectName("voice.input.locale-menu");
    // The names are written in their own languages and don't pass through text(). A locale added
    // here also needs a case in badgeText(), or its badge reads EN.
    const std::pair<const char*, const char*> locales[] = {{"简体中文", "zh-CN"}, {"繁體中文", "zh-TW"}, {"English", "en-US"}};
    for (const auto& [label, identifier] : locales) {
        QAction* action = menu->addAction(QString::fromUtf8(label));
        action->setObjectName(QString("voice.input.locale.") + identifier);
        connect(action, &QAction::triggered, this, [this, id = std::string(identifier)] {
            // Only reports the choice. The badge changes when the host sets a configuration with
            // the new locale.
            if (const auto select = configuration_.onSelectLocale) select(id);
        });
    }
    badge_->setMenu(menu);
    row->addWidget(badge_);

    centreArea_ = new QWidget(this);
    centreArea_->setFixedHeight(rowHeight);
    auto* centreLayout = new QHBoxLayout(centreArea_);
    centreLayout->setContentsMargins(0, 0, 0, 0);
    centre_ = new QLabel(centreArea_);
    centre_->setObjectName("voice.input.status");
    centre_->setWordWrap(true);
    // The waveform is decoration: assistive tools skip it.
    letChildrenHideFromAccessibility(centreArea_);
    waveform_ = new VoiceLevelWaveform(centreArea_);
    waveform_->setObjectName("voice.input.waveform");
    setHiddenFromAccessibility(waveform_, true);
    // The label and the waveform share this area, and refresh() shows exactly one of them.
    centreLayout->addWidget(centre_);
    centreLayout->addWidget(waveform_);
    row->addWidget(centreArea_, 1);

    retry_ = new VoiceCircleButton("voice.input.retry", "arrow.clockwise", this);
    connect(retry_, &QAbstractButton::clicked, this, [this] {
        if (const auto retry = configuration_.onRetry) retry();
    });
    row->addWidget(retry_);
    // Stands beside the retry button in the row, but refresh() shows only one of the two, so they
    // appear to swap in place.
    stop_ = new VoiceCircleButton({}, "stop.fill", this);
    connect(stop_, &QAbstractButton::clicked, this, [this] {
        if (const auto stop = configuration_.onStop) stop();
    });
    row->addWidget(stop_);
    extra_ = new VoiceCircleButton({}, "magnifyingglass", this);
    connect(extra_, &QAbstractButton::clicked, this, [this] {
        if (const auto extra = configuration_.onExtraAction) extra();
    });
    row->addWidget(extra_);
    column->addLayout(row);

    connect(&service, &SpeechInputService::changed, this, [this] { refresh(); });
    // Fills in the widgets from the default configuration, before the host has set one.
    refresh();
}

// Locales other than the two Chinese ones, an empty identifier included, fall through to EN.
QString VoiceInputControls::badgeText(const std::string& localeIdentifier) {
    if (localeIdentifier == "zh-CN") return text("voice.simplifiedBadge");
    if (localeIdentifier == "zh-TW") return text("voice.traditionalBadge");
    return "EN";
}

// Rounds up so that no part of a line is cut, then keeps the result between 56 and 120: 70.2 gives
// 71, 30 gives 56 and 300 gives 120. Longer text scrolls.
int VoiceInputControls::previewHeight(double textHeight) {
    return static_cast<int>(std::clamp(std::ceil(textHeight), double(minimumPreview), double(maximumPreview)));
}

void VoiceInputControls::setConfiguration(Configuration configuration) {
    // Replaces the handlers too, including one that may be running at this moment; this is why the
    // click handlers call a copy.
    configuration_ = std::move(configuration);
    refresh();
}

QSize VoiceInputControls::sizeHint() const {
    // Adds up the column from top to bottom. With the smallest preview and no download offer that
    // is 10 + 64 + 8 + 0 + 28 + 10 = 120.
    return {320, 10 + preview_->height() + 8 + modelRowHeight() + rowHeight + 10};
}

int VoiceInputControls::modelRowHeight() const {
    if (!configuration_.modelDownload) return 0;
    // The row is as wide as the bar less the side margins of 9 each. Before the bar has a width,
    // the hint's 320 stands in, which gives 302.
    const int width = std::max(1, (this->width() > 0 ? this->width() : 320) - 18);
    return modelRow_->layout()->totalHeightForWidth(width) + 8;
}

// Puts the row in one of three states: hidden without an offer, a button while the offer has a
// download handler, or stage, bar and percentage when it has none. A failure message shows in
// either of the last two.
void VoiceInputControls::refreshModelDownload() {
    const auto& offer = configuration_.modelDownload;
    if (!offer) {
        // isHidden() reads the row's own flag. isVisible() would also be false whenever the bar
        // itself isn't on screen.
        if (!modelRow_->isHidden()) {
            modelRow_->hide();
            updateGeometry();
        }
        return;
    }
    QPalette red = modelFailure_->palette();
    red.setColor(QPalette::WindowText, palette::red());
    modelFailure_->setPalette(red);
    modelFailure_->setText(offer->failure ? QString::fromStdString(*offer->failure) : QString());
    modelFailure_->setVisible(offer->failure.has_value());
    QPalette secondary = modelStage_->palette();
    secondary.setColor(QPalette::WindowText, palette::secondaryText());
    modelStage_->setPalette(secondary);
    modelPercent_->setPalette(secondary);
    // An offer without a handler can't be started, so it counts as a download already under way.
    const bool onItsWay = !offer->onDownload;
    modelStage_->setText(offer->stage ? QString::fromStdString(*offer->stage) : QString());
    modelStage_->setVisible(onItsWay && offer->stage.has_value());
    modelStage_->setAccessibleName(modelStage_->text());
    modelBar_->setVisible(onItsWay);
    if (offer->fraction) {
        // Counts in thousandths, so the bar moves in finer steps than the percentage. Setting this
        // range also ends the busy display, which Qt shows when both limits are 0.
        modelBar_->setRange(0, 1000);
        modelBar_->setValue(static_cast<int>(shownFraction(*offer->fraction) * 1000));
        modelPercent_->setText(percentText(*offer->fraction));
    } else {
        modelBar_->setRange(0, 0);  // busy: queued or verifying
    }
    modelPercent_->setVisible(onItsWay && offer->fraction.has_value());
    modelButton_->setText(QString::fromStdString(offer->actionTitle));
    modelButton_->setAccessibleName(modelButton_->text());
    modelButton_->setVisible(!onItsWay);
    if (modelRow_->isHidden()) modelRow_->show();
    updateGeometry();
}

// Brings every widget in line with the service and the configuration. It can run at any time and
// as often as needed, since it carries only the last transcript and the first-run flag from one
// call to the next.
void VoiceInputControls::refresh() {
    if (!service_) return;
    const SpeechInputService& service = *service_;
    const auto& c = configuration_;
    setObjectName(QString::fromStdString(c.containerIdentifier));
    setAccessibleName(text("语音输入控制"));

    const std::string& transcript = service.transcript();
    const bool isEmpty = transcript.empty();
    // Kept apart from isEmpty: a transcript that isn't empty but has no words would still show the
    // placeholder message, yet it already locks the language badge.
    const bool hasWords = speech::hasWords(transcript);
    const bool finalizing = service.isFinalizing();

    // Preview.
    QString emptyMessage;
    // The host's own message wins over the converting one, and that wins over the invitation to
    // speak.
    if (c.emptyTranscriptMessage) {
        emptyMessage = QString::fromStdString(*c.emptyTranscriptMessage);
    } else if (c.isBusy || finalizing) {
        emptyMessage = text("正在转换语音…");
    } else {
        emptyMessage = text("正在聆听，请开始说话");
    }
    const QString shown = hasWords ? QString::fromStdString(transcript) : emptyMessage;
    QPalette labelPalette = transcript_->palette();
    labelPalette.setColor(QPalette::WindowText, hasWords ? palette::primaryText() : palette::secondaryText());
    transcript_->setPalette(labelPalette);
    // 6 points between lines (the line height grows by 6 over the font's), spaces kept as typed.
    const double lineHeight = 100.0 * (QFontMetricsF(transcript_->font()).lineSpacing() + 6) /
                              QFontMetricsF(transcript_->font()).lineSpacing();
    // With a line spacing of 15, the height comes to 100 * 21 / 15 = 140 %. Escaping keeps a "<"
    // in the transcript from being read as markup. The transcript goes in last, so a "%1" inside
    // it isn't taken for a placeholder.
    transcript_->setText(QString("<div style=\"white-space: pre-wrap; line-height: %1%;\">%2</div>")
                             .arg(static_cast<int>(std::lround(lineHeight)))
                             .arg(shown.toHtmlEscaped()));
    preview_->setAccessibleName(text("实时转写"));
    preview_->setAccessibleDescription(shown);
    // Compared before shownTranscript_ is overwritten. Only a changed transcript scrolls to the
    // end, so a refresh for new audio levels leaves the scroll position alone.
    const bool transcriptChanged = transcript != shownTranscript_;
    shownTranscript_ = transcript;
    fitPreview();
    if (transcriptChanged && appeared_) {
        preview_->verticalScrollBar()->setValue(preview_->verticalScrollBar()->maximum());
    }
    // Set after the check above, so the first refresh never scrolls.
    appeared_ = true;

    // Cancel.
    cancel_->setObjectName(QString::fromStdString(c.cancelIdentifier));
    cancel_->setLabel(text("取消并丢弃本次转写"));

    // Badge.
    badge_->setText(badgeText(c.localeIdentifier));
    // The language can be changed only while the transcript is empty and nothing is being
    // converted; the tooltip below explains this once there is text.
    badge_->setEnabled(!c.isBusy && !finalizing && isEmpty);
    attachTooltip(badge_, isEmpty ? text("当前语音识别语言") : text("取消或停止本次转写后可切换语言"),
                  TooltipPlacement::bottom);
    const QColor badgeFill = withAlpha(palette::primaryText(), 0.045);
    // HexArgb keeps the alpha in the colour's name, which the plain form would drop.
    badge_->setStyleSheet(QString("QToolButton { border: none; border-radius: 12px; background: rgba(%1,%2,%3,%4);"
                                  " color: %5; padding: 0; }"
                                  "QToolButton::menu-indicator { image: none; width: 0; }"
                                  "QToolButton:disabled { color: %6; }")
                              .arg(badgeFill.red())
                              .arg(badgeFill.green())
                              .arg(badgeFill.blue())
                              .arg(badgeFill.alphaF())
                              .arg(palette::secondaryText().name(QColor::HexArgb))
                              .arg(withAlpha(palette::secondaryText(), 0.5).name(QColor::HexArgb)));

    // Centre: status, finalizing, error, else the waveform.
    QPalette centrePalette = centre_->palette();
    QString centreMessage;
    // A status from the host or a conversion in progress also covers an error from the service.
    if (c.statusMessage || finalizing) {
        centreMessage = c.statusMessage ? QString::fromStdString(*c.statusMessage) : text("正在转换…");
        centre_->setText(centreMessage);
        centre_->setFont(uiFont(12, QFont::Medium));
        centre_->setAlignment(Qt::AlignCenter);
        centrePalette.setColor(QPalette::WindowText, palette::secondaryText());
        centre_->setMaximumHeight(rowHeight);
        centre_->show();
        waveform_->hide();
    } else if (service.errorMessage()) {
        centreMessage = QString::fromStdString(*service.errorMessage());
        // The font goes in before the text, because the cut below measures with the label's
        // current font.
        centre_->setFont(uiFont(10));
        centre_->setText(elidedToLines(centreMessage, centre_->font(), centreArea_->width(), 2));
        centre_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        centrePalette.setColor(QPalette::WindowText, palette::red());
        centre_->setMaximumHeight(rowHeight);  // two lines at most
        centre_->show();
        waveform_->hide();
    } else {
        centre_->hide();
        waveform_->show();
    }
    centre_->setPalette(centrePalette);
    // Assistive tools get the whole message even when the label shows it cut. It is empty while
    // the waveform is showing.
    centre_->setAccessibleName(centreMessage);
    // Passed on even while the waveform is hidden, so it has current levels when it comes back.
    waveform_->setLevels(service.audioLevels());

    // Record again or stop, in the same place.
    const bool showsRetry = c.onRetry && !service.isListening() && !hasWords && !c.isBusy;
    retry_->setVisible(showsRetry);
    retry_->setLabel(text("重新录音"));
    stop_->setVisible(!showsRetry);
    stop_->setObjectName(QString::fromStdString(c.stopIdentifier));
    stop_->setLabel(text("停止并插入光标处"));
    stop_->setEnabled(!c.isBusy && !finalizing);

    // The host's extra action.
    const bool showsExtra = c.extraActionSymbol.has_value() && static_cast<bool>(c.onExtraAction);
    extra_->setVisible(showsExtra);
    if (showsExtra) {
        extra_->setSymbol(*c.extraActionSymbol);
        extra_->setObjectName(QString::fromStdString(c.extraIdentifier));
        extra_->setLabel(QString::fromStdString(c.extraActionLabel));
        const bool enabled = !c.isBusy && !finalizing && hasWords;
        extra_->setEnabled(enabled);
        // The accent colour marks the button as ready, so it goes on and off together with the
        // enabled state.
        extra_->setProminent(enabled);
    }
    refreshModelDownload();
    update();
}

// Sizes the preview to its text at the current width. The label's height includes its top margin
// of 8, which is taken off before the limits apply and added back after: 40 becomes 32, is raised
// to 56 and ends as 64.
void VoiceInputControls::fitPreview() {
    const int width = std::max(1, preview_->viewport()->width());
    const int textHeight = transcript_->heightForWidth(width);
    const int height = previewHeight(std::max(0, textHeight - 8)) + 8;
    // A new height can resize the bar, which leads to another refresh and back here; stopping when
    // the height is already right ends that circle.
    if (preview_->height() != height) {
        preview_->setFixedHeight(height);
        updateGeometry();
    }
}

void VoiceInputControls::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The centre's width follows the bar's: the error line is cut again for it.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void VoiceInputControls::changeEvent(QEvent* event) {
    // refresh() sets palettes on the child labels and not on the bar itself, so answering a
    // palette change doesn't cause the next one.
    QWidget::changeEvent(event);
    // The bar's own texts and the service's error follow the interface language, its colours the appearance.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refresh();
}

void VoiceInputControls::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of half a pixel puts the border, 1 wide, on whole pixels and keeps it inside the
    // widget.
    const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = continuousRoundedRect(panel, 14);
    painter.fillPath(path, palette::themeChromeColor());
    painter.setPen(QPen(withAlpha(palette::themeBorderColor(), 0.8), 1));
    painter.drawPath(path);
}

}  // namespace tessaril::ui
