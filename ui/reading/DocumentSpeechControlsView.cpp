/*
 * Builds the read-aloud strip as a row of small hand-painted buttons around a changing middle
 * part, and keeps it in step with the speech reader. State flows one way: refresh() takes one set
 * of facts from the reader and the shown document and copies them into the child widgets. Clicks
 * go the other way, either as a callback handed in by the owner or as a direct change of speed or
 * volume on the reader. The colour menu writes to the settings store and then signals a shared
 * object. No reader signal is connected here, so the owner has to call setDetailDocument() or
 * another refreshing setter when the reader changes.
 */
#include "ui/reading/DocumentSpeechControlsView.hpp"

#include <QAbstractButton>
#include <QActionGroup>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "app/documents/MediaAudioSettings.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReaderState.hpp"
#include "speech/reading/SpeechControlsModel.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/reading/SpeechPageProgressView.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"

namespace tessaril::ui {
namespace {

using namespace palette;

// The language is looked up on every call and nothing is cached, so running refresh() again after
// a language change is enough to translate the strip.
QString text(const std::string& key) {
    return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}

// Same lookup as text(), with a single argument put into the phrase's placeholder; the argument
// must already be formatted for display.
QString filled(const std::string& key, const std::string& argument) {
    return QString::fromStdString(L10n::fillPlaceholders(L10n::localizedString(key, L10n::currentLanguageCode()),
                                                         {argument}));
}

// The spoken-text highlight colours, by markup colour raw value (yellow, green, blue, pink, purple, cyan,
// black).
QColor highlightColor(int raw) {
    // Built once, on the first call. The order is the meaning of the raw value, so the entries
    // must not be rearranged.
    static const QColor colors[] = {QColor::fromRgbF(1, 0.75f, 0.18f),   QColor::fromRgbF(0.21f, 0.72f, 0.37f),
                                    QColor::fromRgbF(0.38f, 0.68f, 1),   QColor::fromRgbF(0.96f, 0.42f, 0.65f),
                                    QColor::fromRgbF(0.68f, 0.43f, 0.94f), QColor::fromRgbF(0.14f, 0.72f, 0.78f),
                                    QColor::fromRgbF(0.17f, 0.19f, 0.23f)};
    // A raw value outside 0 to 6 gets entry 2, blue, the same default that
    // storedHighlightColorRaw() uses.
    return (raw >= 0 && raw <= 6) ? colors[raw] : colors[2];
}

// The read-aloud glyph: a head in profile with two sound waves, drawn on a 24 × 24 grid.
QPainterPath readingIconPath(const QRectF& rect) {
    // One path with three open strokes: the head runs from (8.8, 20) round to (2, 20), and each
    // later moveTo starts a separate sound wave, the outer one first. Being open, it is meant to
    // be stroked without a brush.
    QPainterPath path;
    path.moveTo(8.8, 20);
    path.lineTo(8.8, 15.9);
    path.lineTo(10.7, 16.1);
    path.cubicTo(11.9, 16.1, 12.864, 15.2, 12.864, 14);
    path.lineTo(12.864, 8.3);
    path.cubicTo(12.864, 1, 2, 1, 2, 8.25);
    path.cubicTo(2, 11.05, 2.656, 11.304, 3, 12.8);
    path.cubicTo(3.25, 13.7, 3.25, 14.6, 3.029, 15.558);
    path.lineTo(2, 20);
    path.moveTo(19.8, 17.8);
    path.cubicTo(22.73, 14.87, 22.73, 10.127, 19.803, 7.197);
    path.moveTo(17, 15);
    path.cubicTo(18.37, 13.63, 18.345, 11.395, 16.975, 10.025);
    // Points are scaled first and then moved, although the calls stand in the other order. In a
    // rectangle 19 wide, x = 12 on the grid lands 12 × 19 / 24 = 9.5 from its left edge.
    QTransform transform;
    transform.translate(rect.left(), rect.top());
    transform.scale(rect.width() / 24, rect.height() / 24);
    return transform.map(path);
}

}  // namespace

// A 28 × 28 button face: a symbol, the reading glyph, a speed label or a colour swatch; a faint round fill
// while hovered; dimmed when disabled.
class SpeechControlButton : public QAbstractButton {
public:
    enum class Face { symbol, readingIcon, speed, swatch };
    explicit SpeechControlButton(QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(28, 28);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    // Changes the face without touching the data of the others. That suits the reading glyph,
    // which needs none; the other faces have setters that bring their own data.
    void setFace(Face face) {
        face_ = face;
        update();
    }
    void setSymbol(std::string name, double size = 15) {
        face_ = Face::symbol;
        symbol_ = std::move(name);
        symbolSize_ = size;
        update();
    }
    // The face and both texts must be stored before the size is taken, because sizeHint() reads
    // them. The constructor fixed the button at 28 × 28, so a wider label gets its room only
    // through the new fixed size.
    void setSpeed(QString value, QString unit) {
        face_ = Face::speed;
        speed_ = std::move(value);
        unit_ = std::move(unit);
        updateGeometry();
        setFixedSize(sizeHint());
        update();
    }
    void setSwatch(QColor color) {
        face_ = Face::swatch;
        swatch_ = color;
        update();
    }
    // A speed face is as wide as its two texts plus 12, but at least 28: texts of 14 and 8 give
    // 34, while texts of 8 and 5 give 25 and are raised to 28.
    QSize sizeHint() const override {
        if (face_ != Face::speed) return {28, 28};
        const QFontMetrics value(speedValueFont());
        const QFontMetrics unit(speedUnitFont());
        return {std::max(28, value.horizontalAdvance(speed_) + unit.horizontalAdvance(unit_) + 12), 28};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Set before anything is drawn, so it dims the hover fill and the face together: 0.4
        // disabled, 0.7 while pressed, otherwise 1.
        painter.setOpacity(isEnabled() ? (isDown() ? 0.7 : 1.0) : 0.4);
        const QColor ink = primaryText();
        if (isEnabled() && underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(ink, 0.09));
            // Radius 14 is half the usual height, so a 28-wide button gets a circle and a wider
            // speed label gets a pill.
            painter.drawRoundedRect(QRectF(rect()), 14, 14);
        }
        const QRectF box(rect());
        switch (face_) {
        case Face::symbol:
            Symbols::paint(painter, box, symbol_, symbolSize_, ink);
            break;
        case Face::readingIcon: {
            QPen pen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // The 19 × 19 square reaches 9.5 to each side of the button's centre, which keeps the
            // glyph centred whatever the button's size.
            painter.drawPath(readingIconPath(QRectF(box.center().x() - 9.5, box.center().y() - 9.5, 19, 19)));
            break;
        }
        case Face::speed: {
            const QFont valueFont = speedValueFont();
            const QFont unitFont = speedUnitFont();
            const QFontMetricsF value(valueFont), unit(unitFont);
            const double width = value.horizontalAdvance(speed_) + unit.horizontalAdvance(unit_);
            const double x = (box.width() - width) / 2;
            // Text is drawn from its baseline, so half the capital height is added to the middle:
            // with a height of 28 and capitals 8 high the baseline is at 18. The smaller unit
            // shares this baseline and therefore lines up with the number's foot.
            const double baseline = box.height() / 2 + value.capHeight() / 2;
            painter.setPen(ink);
            painter.setFont(valueFont);
            painter.drawText(QPointF(x, baseline), speed_);
            painter.setFont(unitFont);
            painter.drawText(QPointF(x + value.horizontalAdvance(speed_), baseline), unit_);
            break;
        }
        case Face::swatch: {
            const QRectF outer(box.center().x() - 8, box.center().y() - 8, 16, 16);
            QPen pen(swatch_, 1.3, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
            // Dash lengths count in pen widths, so dividing by the width of 1.3 gives dashes and
            // gaps of 1.5 each.
            pen.setDashPattern({1.5 / 1.3, 1.5 / 1.3});
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // Moving the edge in by half the pen width keeps the whole stroke inside the 16 × 16
            // box.
            painter.drawRoundedRect(outer.adjusted(0.65, 0.65, -0.65, -0.65), 3, 3);
            painter.setPen(Qt::NoPen);
            painter.setBrush(swatch_);
            painter.drawRoundedRect(QRectF(box.center().x() - 3.5, box.center().y() - 3.5, 7, 7), 1.5, 1.5);
            break;
        }
        }
    }
    // The hover fill depends on underMouse(), so entering and leaving both ask for a repaint.
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    // The speed reads in digits of one width, so the face keeps its size from speed to speed.
    static QFont speedValueFont() { return withMonospacedDigits(uiFont(11, QFont::Medium)); }
    static QFont speedUnitFont() { return withMonospacedDigits(uiFont(9)); }

    Face face_ = Face::symbol;
    std::string symbol_;
    double symbolSize_ = 15;
    QString speed_;
    QString unit_;
    QColor swatch_;
};

// These are all the steps of the reader's ladder; which of them can be chosen at the moment is
// decided separately in followSpeedMenu().
const std::vector<double>& DocumentSpeechControlsView::offeredSpeeds() {
    return speech::DocumentSpeechReaderController::speedLadder();
}

QColor DocumentSpeechControlsView::spokenHighlightColor(int raw) { return highlightColor(raw); }

// One object for all strips, created on first use. Its signal is sent after the new colour is
// stored, so a receiver that reads the setting finds the new value.
SpeechHighlightColorChanges& SpeechHighlightColorChanges::shared() {
    static SpeechHighlightColorChanges changes;
    return changes;
}

// Children are added in the order they appear along the capsule. The final refresh() uses nearly
// all of them, so it has to stay after the last one is created.
DocumentSpeechControlsView::DocumentSpeechControlsView(speech::DocumentSpeechReaderController& reader,
                                                       std::shared_ptr<platform::SettingsStore> settings,
                                                       QWidget* parent)
    : QWidget(parent), reader_(reader), settings_(std::move(settings)) {
    setObjectName("detail.pdf.speechReading");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);
    // The heading line: the title and, at its end, the voice menu.
    headingLine_ = new QWidget(this);
    headingLine_->setObjectName("detail.pdf.speechReading.heading");
    auto* headingRow = new QHBoxLayout(headingLine_);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(8);
    heading_ = new QLabel(headingLine_);
    heading_->setObjectName("detail.pdf.speechReading.title");
    heading_->setFont(uiFont(14, QFont::DemiBold));
    headingRow->addWidget(heading_);
    headingRow->addStretch(1);
    headingLine_->setVisible(false);
    column->addWidget(headingLine_);

    capsule_ = new QWidget(this);
    capsule_->setObjectName("detail.pdf.speechReading.capsule");
    // The height of 32 less the margins of 2 above and below leaves exactly 28 for the buttons.
    capsule_->setFixedHeight(32);
    auto* row = new QHBoxLayout(capsule_);
    row->setContentsMargins(6, 2, 4, 2);
    row->setSpacing(0);
    column->addWidget(capsule_);

    play_ = new SpeechControlButton(capsule_);
    play_->setObjectName("detail.pdf.speechReading.playPause");
    connect(play_, &QAbstractButton::clicked, this, [this] { performPrimaryAction(); });
    row->addWidget(play_);

    volume_ = new SpeechControlButton(capsule_);
    volume_->setObjectName("detail.pdf.speechReading.volume");
    connect(volume_, &QAbstractButton::clicked, this, [this] { showVolumePopup(); });
    row->addWidget(volume_);

    middle_ = new SpeechPageProgressView(capsule_);
    static_cast<SpeechPageProgressView*>(middle_)->onSelect = [this](int index) { selectPosition(index); };
    middle_->setObjectName("detail.pdf.speechReading.pageProgress");
    // The progress view, the paused notice and the gap all have stretch 1. refresh() shows at most
    // one of them, so that one takes the whole spare width and the buttons after it stay at the
    // trailing end.
    row->addWidget(middle_, 1);

    pausedNotice_ = new QWidget(capsule_);
    pausedNotice_->setObjectName("detail.pdf.speechReading.pausedNotice");
    pausedNotice_->setMinimumWidth(36);
    auto* notice = new QHBoxLayout(pausedNotice_);
    notice->setContentsMargins(0, 0, 0, 0);
    notice->setSpacing(3);
    // This stretch and the one after the link centre the notice within the middle.
    notice->addStretch(1);
    pausedLabel_ = new QLabel(pausedNotice_);
    pausedLabel_->setFont(uiFont(10));
    notice->addWidget(pausedLabel_);
    pausedDot_ = new QLabel(QStringLiteral("·"), pausedNotice_);
    pausedDot_->setFont(uiFont(10));
    notice->addWidget(pausedDot_);
    stopLink_ = new QLabel(pausedNotice_);
    stopLink_->setObjectName("detail.speechReading.stop");
    stopLink_->setFont(uiFont(10));
    stopLink_->setCursor(Qt::PointingHandCursor);
    // The text is set in refresh() as an anchor, and linkActivated needs rich text to report a
    // click on it.
    stopLink_->setTextFormat(Qt::RichText);
    connect(stopLink_, &QLabel::linkActivated, this, [this] {
        // The callback is copied before it is called, so it stays alive even if running it
        // replaces the strip's actions. The other action calls do the same.
        if (const auto stop = actions_.stop) stop();
    });
    notice->addWidget(stopLink_);
    notice->addStretch(1);
    row->addWidget(pausedNotice_, 1);

    // While another document is read, the middle is an empty gap that keeps the menus at the trailing end.
    middleGap_ = new QWidget(capsule_);
    middleGap_->setObjectName("detail.pdf.speechReading.gap");
    middleGap_->setMinimumWidth(36);
    middleGap_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    middleGap_->hide();
    row->addWidget(middleGap_, 1);

    speed_ = new SpeechControlButton(capsule_);
    speed_->setObjectName("detail.pdf.speechReading.speed");
    speedMenu_ = new QMenu(this);
    speedMenu_->setObjectName("detail.pdf.speechReading.speedMenu");
    connect(speed_, &QAbstractButton::clicked, this, [this] {
        // Entries are made anew at each opening, which brings in the current language and the
        // reader's current speeds. popup() returns at once, so refresh() can still update the menu
        // while it is open.
        rebuildSpeedMenu();
        speedMenu_->popup(speed_->mapToGlobal(QPoint(0, speed_->height())));
    });
    row->addWidget(speed_);

    // The provider is asked once, during construction. Without a provider, or when it returns
    // null, the heading line holds just the title, and a provider set later does not reach strips
    // that already exist.
    if (const auto& provider = voiceMenuProvider(); provider && (voice_ = provider(headingLine_)))
        headingRow->addWidget(voice_, 0, Qt::AlignVCenter);

    color_ = new SpeechControlButton(capsule_);
    color_->setObjectName("detail.pdf.speechReading.highlightColor");
    colorMenu_ = new QMenu(this);
    colorMenu_->setObjectName("detail.pdf.speechReading.highlightColorMenu");
    connect(color_, &QAbstractButton::clicked, this, [this] {
        rebuildColorMenu();
        colorMenu_->popup(color_->mapToGlobal(QPoint(0, color_->height())));
    });
    row->addWidget(color_);
    refresh();
}

// The one place where the provider is kept, empty until set and shared by all strips.
DocumentSpeechControlsView::VoiceMenuProvider& DocumentSpeechControlsView::voiceMenuProvider() {
    static VoiceMenuProvider provider;
    return provider;
}

void DocumentSpeechControlsView::setVoiceMenuProvider(VoiceMenuProvider provider) { voiceMenuProvider() = std::move(provider); }

void DocumentSpeechControlsView::setShowsHeading(bool shows) {
    showsHeading_ = shows;
    refresh();
}

// An empty url means that no document is shown. The page index and count are used for paged
// documents; for Markdown, refresh() takes the line numbers from the reader instead.
void DocumentSpeechControlsView::setDetailDocument(std::optional<std::string> url, std::optional<int> pageIndex,
                                                   std::optional<int> pageCount) {
    detailDocumentURL_ = std::move(url);
    pageIndex_ = pageIndex;
    pageCount_ = pageCount;
    refresh();
}

int DocumentSpeechControlsView::highlightColorRaw() const { return storedHighlightColorRaw(settings_.get()); }

int DocumentSpeechControlsView::storedHighlightColorRaw(const platform::SettingsStore* settings) {
    const auto stored = settings ? settings->number(highlightColorKey) : std::nullopt;
    // The test comes before the cast, so fractions and out-of-range numbers never reach it: 3
    // gives 3, while 2.5, -1 and 7 give 2, as do a missing value and a missing store.
    if (!stored || *stored != std::floor(*stored) || *stored < 0 || *stored > 6) return 2;
    return static_cast<int>(*stored);
}

// Every visible state of the strip is set here from one set of facts, so the parts cannot disagree
// with each other. It can be called at any time and repeats all texts and colours, which is what
// makes language and palette changes work.
void DocumentSpeechControlsView::refresh() {
    using Middle = speech::SpeechControlsFacts::Middle;
    const auto facts = speech::speechControlsFacts(reader_, detailDocumentURL_);
    headingLine_->setVisible(showsHeading_);
    heading_->setText(text("pdf.speechReading.title"));

    if (facts.playShowsPause) {
        play_->setSymbol("pause.fill", 14);
    } else {
        play_->setFace(SpeechControlButton::Face::readingIcon);
    }
    play_->setEnabled(facts.playEnabled);
    play_->setAccessibleName(QString::fromStdString(facts.primaryTitle));
    attachTooltip(play_, QString::fromStdString(facts.primaryHelp), TooltipPlacement::bottom);

    volume_->setSymbol(facts.muted ? "speaker.slash" : "speaker.wave.1");
    attachTooltip(volume_, text("音量"), TooltipPlacement::bottom);
    volume_->setAccessibleName(text("音量"));
    // Rounding matters because 0.29 × 100 comes out slightly below 29 in floating point and would
    // be cut to 28.
    volume_->setAccessibleDescription(QStringLiteral("%1%").arg(std::lround(reader_.playbackVolume() * 100)));

    // The middle counts lines for Markdown and pages for everything else. An unknown position or
    // count is passed on as 0.
    const bool markdown = reader_.isMarkdownDocument();
    const int count = markdown ? reader_.readingLineCount() : pageCount_.value_or(0);
    const int index = markdown ? reader_.currentReadingLine().value_or(0) : pageIndex_.value_or(0);
    auto* middle = static_cast<SpeechPageProgressView*>(middle_);
    // The cast holds because the constructor creates middle_ as this type. An absent status is
    // passed as an empty optional, not as an empty text.
    middle->show(facts.status ? std::optional(QString::fromStdString(*facts.status)) : std::nullopt,
                 facts.showsSpinner, facts.showsPreparationGlow, index, count,
                 text(markdown ? "正文位置" : "pdf.speechReading.pageProgress"));
    middle->interactive = facts.progressInteractive;
    middle->continuous = markdown;
    middle_->setVisible(facts.middle == Middle::progress);
    pausedNotice_->setVisible(facts.middle == Middle::pausedNotice);
    middleGap_->setVisible(facts.middle == Middle::spacer);
    pausedLabel_->setText(text("read.paused"));
    // The colour is written with its alpha, since the secondary colour may be translucent. Style
    // sheets do not follow the theme by themselves, so they are set again at each refresh.
    pausedLabel_->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText().name(QColor::HexArgb)));
    pausedDot_->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText().name(QColor::HexArgb)));
    // The colour stands inside the anchor because a link would otherwise take the palette's link
    // colour. The translation is escaped so that its characters cannot be read as markup.
    stopLink_->setText(QStringLiteral("<a href=\"stop\" style=\"color:%1; text-decoration:none\">%2</a>")
                           .arg(accent().name(), text("read.stop").toHtmlEscaped()));
    attachTooltip(stopLink_, text("read.stop"), TooltipPlacement::bottom);

    speed_->setSpeed(QString::fromStdString(facts.speedLabel), text("read.speedMultiplier.unit"));
    // An open speed menu follows the reader: the speeds it allows as it measures the voice, the speed it plays.
    if (speedMenu_->isVisible()) followSpeedMenu();
    speed_->setEnabled(facts.speedMenuEnabled);
    attachTooltip(speed_, text("pdf.speechReading.speed"), TooltipPlacement::bottom);
    speed_->setAccessibleName(text("pdf.speechReading.speed"));
    speed_->setAccessibleDescription(filled("read.speedMultiplier", facts.speedLabel));

    color_->setSwatch(highlightColor(highlightColorRaw()));
    attachTooltip(color_, text("pdf.speechReading.highlightColor"), TooltipPlacement::bottom);
    color_->setAccessibleName(text("pdf.speechReading.highlightColor"));
    // The children repaint themselves; this repaints the capsule's background, which the strip
    // draws in its own paintEvent().
    update();
}

// The facts are worked out afresh, because the reader may have moved on since the progress view
// was last refreshed. A choice is dropped while the track is not interactive, while a status text
// is shown, or when no action is set.
void DocumentSpeechControlsView::selectPosition(int index) {
    const auto facts = speech::speechControlsFacts(reader_, detailDocumentURL_);
    if (!facts.progressInteractive || facts.status || !actions_.selectPosition) return;
    // Choosing the page already shown does nothing: with page index 4, a choice of 4 stops here.
    // An unknown page equals no index, so the choice goes through, and a Markdown line can be
    // chosen again.
    if (!reader_.isMarkdownDocument() && pageIndex_ == index) return;
    if (const auto select = actions_.selectPosition) select(index);
}

// Decides at the moment of the click what the button means. The order of the tests matters:
// another document being read is checked first, so the press starts the shown document instead of
// pausing the other one.
void DocumentSpeechControlsView::performPrimaryAction() {
    using Kind = speech::DocumentSpeechReaderController::State::Kind;
    const auto facts = speech::speechControlsFacts(reader_, detailDocumentURL_);
    const Kind kind = reader_.state().kind;
    // A reading starts over silent previews: every media player pauses first.
    const auto start = [this] {
        const auto startReading = actions_.startReading;
        // Checked before the players are paused, so a strip without a start action does not
        // silence them for nothing.
        if (!startReading) return;
        MediaAudioSettings::shared().pauseAll();
        startReading();
    };
    // With no document shown there is nothing to start, so the press falls through and acts on the
    // reading that is under way.
    if (facts.readingAnotherDocument && detailDocumentURL_) return start();
    if (kind == Kind::downloadingModel) {
        if (const auto pauseDownload = actions_.pauseDownload) pauseDownload();
        return;
    }
    if (kind == Kind::playing || kind == Kind::paused) {
        if (const auto togglePause = actions_.togglePause) togglePause();
        return;
    }
    // A start is already in progress in these states, so a further press is ignored and does not
    // begin a second one.
    if (kind == Kind::checkingModel || kind == Kind::preparing || kind == Kind::buffering) return;
    // Reached in the remaining states, where no reading is under way.
    if (detailDocumentURL_) start();
}

void DocumentSpeechControlsView::rebuildSpeedMenu() {
    // Clearing also deletes the old actions, which belong to the menu, and their connections go
    // with them.
    speedMenu_->clear();
    for (double speed : offeredSpeeds()) {
        auto* action = speedMenu_->addAction(filled("read.speedMultiplier", speech::speedText(speed)));
        action->setObjectName(QString::fromStdString("speed-" + speech::speedText(speed)));
        action->setCheckable(true);
        // The number itself travels with the entry, so followSpeedMenu() can compare it without
        // parsing the translated label.
        action->setData(speed);
        // Only the user's choice selects a speed (the marks that follow the reader do not); turning the
        // played speed off does nothing.
        connect(action, &QAction::triggered, this, [this, action, speed](bool on) {
            if (!on) {
                // Qt has already removed the mark when triggered arrives, so it is put back.
                // setChecked() does not emit triggered, so this does not run the handler again.
                action->setChecked(true);
                return;
            }
            reader_.selectPlaybackSpeed(speed);
            refresh();
        });
    }
    followSpeedMenu();
}

// Updates marks and availability on the existing entries without rebuilding them, so it can run
// while the menu is open.
void DocumentSpeechControlsView::followSpeedMenu() {
    const auto& enabled = reader_.enabledSpeeds();
    for (QAction* action : speedMenu_->actions()) {
        const double speed = action->data().toDouble();
        // The tolerance absorbs rounding in the played speed: 1.2000001 still marks the entry 1.2.
        action->setChecked(std::abs(reader_.playbackSpeed() - speed) < 0.001);
        // Availability uses exact equality, so the reader's enabled speeds must hold the same
        // numbers as the ladder.
        action->setEnabled(std::find(enabled.begin(), enabled.end(), speed) != enabled.end());
    }
}

void DocumentSpeechControlsView::rebuildColorMenu() {
    colorMenu_->clear();
    // The marks follow the stored value itself: a value outside the seven colours checks no entry, although
    // the swatch and the reading use blue for it.
    const auto stored = settings_ ? settings_->number(highlightColorKey) : std::nullopt;
    // A missing value counts as valid and marks the default, 2. A stored 9 is not valid, so chosen
    // becomes -1, which matches no entry.
    const bool valid = !stored || (*stored == std::floor(*stored) && *stored >= 0 && *stored <= 6);
    const int chosen = valid ? highlightColorRaw() : -1;
    for (int raw = 0; raw <= 6; ++raw) {
        // The PDF reader's own swatch and name of the markup colour.
        const auto color = static_cast<PDFMarkupColor>(raw);
        auto* action = colorMenu_->addAction(pdfMarkupSwatchImage(color, 0), pdfMarkupColorName(color));
        action->setObjectName(QStringLiteral("highlight-%1").arg(raw));
        action->setCheckable(true);
        // Set before the connection below, because toggled also fires for changes made by code; in
        // the other order, opening the menu would store the colour and announce a change.
        action->setChecked(raw == chosen);
        connect(action, &QAction::toggled, this, [this, raw](bool on) {
            if (!on) return;
            // Storing comes first: both refresh() and the receivers of the signal read the colour
            // back from the settings.
            if (settings_) settings_->set(highlightColorKey, raw);
            refresh();
            emit SpeechHighlightColorChanges::shared().changed();
        });
    }
}

// Each click makes a new popup that deletes itself when closed. Its connections use the popup as
// their context, so they end with it and cannot reach its deleted children.
void DocumentSpeechControlsView::showVolumePopup() {
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setObjectName("detail.pdf.speechReading.volumePopover");
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFixedWidth(210);
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(text("音量"), popup);
    title->setFont(uiFont(11));
    auto* percent = new QLabel(popup);
    percent->setObjectName("detail.pdf.speechReading.volumePercent");
    percent->setFont(withMonospacedDigits(uiFont(11)));
    QPalette secondary = percent->palette();
    secondary.setColor(QPalette::WindowText, secondaryText());
    percent->setPalette(secondary);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(percent);
    column->addLayout(header);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->setAlignment(Qt::AlignVCenter);
    auto* mute = new SpeechControlButton(popup);
    mute->setObjectName("detail.pdf.speechReading.mute");
    // Replaces the 28 × 28 set by the button's constructor. setSymbol() leaves the size alone, so
    // the smaller one stays.
    mute->setFixedSize(22, 22);
    auto* slider = new QSlider(Qt::Horizontal, popup);
    slider->setObjectName("detail.pdf.speechReading.volumeSlider");
    slider->setRange(0, 100);
    slider->setAccessibleName(text("音量"));
    controls->addWidget(mute);
    controls->addWidget(slider, 1);
    column->addLayout(controls);
    // Copies the reader's volume into the three widgets. Both handlers below change the reader
    // first and then call this, so the popup shows what the reader holds and not what was asked
    // for.
    auto sync = [this, percent, mute, slider] {
        const double volume = reader_.playbackVolume();
        percent->setText(filled("common.percent", std::to_string(std::lround(volume * 100))));
        mute->setSymbol(volume <= 0 ? "speaker.slash" : "speaker.wave.1");
        const QString muteText = text(volume <= 0 ? "pdf.speechReading.unmute" : "pdf.speechReading.mute");
        attachTooltip(mute, muteText, TooltipPlacement::bottom);
        mute->setAccessibleName(muteText);
        // Without the block, moving the slider from here would run its handler and write the
        // rounded value back: a volume of 0.333 puts the slider at 33, which would set the reader
        // to 0.33.
        const QSignalBlocker block(slider);
        slider->setValue(int(std::lround(volume * 100)));
    };
    sync();
    connect(slider, &QSlider::valueChanged, popup, [this, sync](int value) {
        // The slider's 0 to 100 becomes 0 to 1, so 35 gives 0.35.
        reader_.setPlaybackVolume(value / 100.0);
        sync();
        refresh();
    });
    connect(mute, &QAbstractButton::clicked, popup, [this, sync] {
        // Any volume above 0 is muted to 0; at 0 the last audible volume comes back, so muting
        // does not lose the user's level.
        reader_.setPlaybackVolume(reader_.playbackVolume() > 0 ? 0.0 : reader_.lastAudibleVolume());
        sync();
        refresh();
    });
    // The size has to be settled first, since the position depends on the width. With a button 28
    // wide and a popup 210 wide, the left edge is at 14 - 105 = -91 from the button's, which
    // centres the popup below it with a gap of 4.
    popup->adjustSize();
    popup->move(volume_->mapToGlobal(QPoint(volume_->width() / 2 - popup->width() / 2, volume_->height() + 4)));
    popup->show();
}

QSize DocumentSpeechControlsView::sizeHint() const {
    // The 9 repeats the column's spacing and the 32 the capsule's fixed height, so they must
    // change together. A heading 20 high gives 32 + 9 + 20 = 61.
    return {320, showsHeading_ ? 32 + 9 + headingLine_->sizeHint().height() : 32};
}

void DocumentSpeechControlsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(primaryText(), 0.11));
    // Drawn on the strip itself, behind the capsule's children. Radius 16 is half the capsule's
    // height, which makes its ends round.
    painter.drawRoundedRect(QRectF(capsule_->geometry()), 16, 16);
}

void DocumentSpeechControlsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours and texts are copied into the children, so both kinds of change need a full refresh
    // to show.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) refresh();
}

}  // namespace tessaril::ui
