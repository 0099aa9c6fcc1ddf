/*
 * Keeps one panel of widgets in step with the open draft of the voice manager, for recording,
 * importing or editing a voice. The constructor builds the widgets of all three modes once, and
 * refresh() then derives texts, colours, visibility and enabled states from the manager. Control
 * runs in a circle: a click or an edit calls the manager, whose changed() signal runs refresh(),
 * so the dialog holds no draft data of its own. Two flags guard that circle: updating_ marks that
 * refresh() is writing into the widgets, and composing_ that an input method holds unfinished text
 * in the transcript. The level meter and the eliding file name label are private widgets that
 * paint themselves.
 */
#include "ui/reading/VoiceDialogs.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "app/voices/SpeechVoiceManager.hpp"
#include "localization/L10n.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/TintedPanel.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "ui/reading/VoiceDialogParts.hpp"
#include "ui/kit/TypedText.hpp"
#include "ui/reading/RecordingLevelAnimation.hpp"

namespace tessaril::ui {

// MARK: Draft dialog

namespace {

using namespace palette;
using namespace voice_parts;

// Gives the localization key for a level. The silent case leaves the switch to share the last
// return, so a value outside the enumerators also yields a key and not a missing return.
const char* inputKey(SpeechVoiceInputStatus status) {
    switch (status) {
    case SpeechVoiceInputStatus::quiet: return "voice.input.quiet";
    case SpeechVoiceInputStatus::normal: return "voice.input.normal";
    case SpeechVoiceInputStatus::loud: return "voice.input.loud";
    case SpeechVoiceInputStatus::silent: break;
    }
    return "voice.input.silent";
}

// Works on a copy of the field's palette, so roles not named here keep their colours. Setting a
// role without a colour group sets it for the active, inactive and disabled groups alike. The font
// of 13 is only a start: refresh() sets 14 after each call, and the other order would lose the 14.
void styleField(QWidget* field) {
    field->setFont(uiFont(13));
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, themePanelSurfaceColor());
    palette.setColor(QPalette::Text, primaryText());
    palette.setColor(QPalette::Window, themeRaisedSurfaceColor());
    palette.setColor(QPalette::WindowText, primaryText());
    palette.setColor(QPalette::Button, themePanelSurfaceColor());
    palette.setColor(QPalette::ButtonText, primaryText());
    field->setPalette(palette);
}

// The system colours the voice dialogs use beside the theme's (level meter, check list).
QColor systemGreen() { return currentAppearance() == ThemeAppearance::dark ? QColor(48, 209, 88) : QColor(52, 199, 89); }
QColor systemYellow() { return currentAppearance() == ThemeAppearance::dark ? QColor(255, 214, 10) : QColor(255, 204, 0); }
QColor systemOrange() { return currentAppearance() == ThemeAppearance::dark ? QColor(255, 159, 10) : QColor(255, 149, 0); }

// Quiet and loud share yellow, since both are usable but off the normal level; only silence is
// red. The colour is read from the current appearance at each call, so the result should not be
// stored across a theme switch.
QColor inputColor(SpeechVoiceInputStatus status) {
    switch (status) {
    case SpeechVoiceInputStatus::silent: return red();
    case SpeechVoiceInputStatus::normal: return systemGreen();
    case SpeechVoiceInputStatus::quiet:
    case SpeechVoiceInputStatus::loud: break;
    }
    return systemYellow();
}

// "reading.durationSeconds" with the seconds written with one decimal, whatever the process locale.
QString durationText(double seconds) {
    // QString::number writes a point as the decimal sign in every locale: 12.34 gives "12.3" and 5
    // gives "5.0". The same string goes to the choice of the template and to the filling of its
    // placeholder, so both work on the rounded value the user sees.
    const std::string value = QString::number(seconds, 'f', 1).toStdString();
    return q(L10n::fillPlaceholders(L10n::localizedTemplate("reading.durationSeconds", L10n::currentLanguageCode(), {value}), {value}));
}

// Reads the secondary colour at the time of the call. That is why refresh() calls it again for the
// same labels each time instead of relying on the colour they were built with.
void setSecondary(QLabel* label, double size) {
    label->setFont(uiFont(size));
    setTextColor(label, secondaryText());
}

}  // namespace

// Walks from one grapheme boundary to the next until the finder returns -1 at the end, which also
// makes an empty text 0. For "a" followed by "e" and a combining accent the boundaries are 1 and
// 3, so the count is 2 where QString::size() is 3. Use it for the limit shown to the user, not for
// positions in the string.
int characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

// The level meter of a take: one capsule per value (oldest first) in the colour of the input's level, its
// status text below. Compact: bars 20 high (values scale 18, at least 4), 3 apart, the text 2 under them on at
// most two lines.
class VoiceDraftDialog::Meter : public QWidget {
public:
    // The animation is a child of the meter, so the callback that captures the meter goes away
    // with it. The height of 54 equals that of the place the meter shares with the preview button;
    // with bars of 20 and the gap of 2 it leaves 32 for the status text.
    explicit Meter(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
        setObjectName("voice.recording.waveform");
        setFixedHeight(54);
        levels_ = new RecordingLevelAnimation([this] { update(); }, this);
        levels_->setObjectName("voice.recording.levelAnimation");
    }
    // Moves the bars towards the manager's current values.
    void follow() { levels_->setTarget(shownLevels()); }
    // The values shown: the last 20 of the manager's history.
    std::vector<float> shownLevels() const {
        // The count is capped by the size, so the start iterator can't fall before the beginning:
        // 50 values give the last 20, 5 give all 5, and none gives an empty vector. The result is
        // a copy, so the manager's history may change afterwards.
        const auto& levels = manager_.levels();
        const std::size_t count = std::min<std::size_t>(20, levels.size());
        return {levels.end() - static_cast<std::ptrdiff_t>(count), levels.end()};
    }
    // Takes the gaps of 3 between the bars off the width and shares the rest: 200 for 20 bars
    // gives (200 - 57) / 20 = 7.15. The divisor is at least 1, so an empty list doesn't divide by
    // zero, and a bar keeps a width of 2 even where the row then no longer fits.
    static double barWidth(double available, std::size_t count) {
        const double n = static_cast<double>(count);
        return std::max((available - 3 * (n - 1)) / std::max(n, 1.0), 2.0);
    }

protected:
    // Draws the animated values, not the manager's newest ones, so the bars glide towards the
    // target set by follow(). The status and its colour come straight from the manager and change
    // at once.
    void paintEvent(QPaintEvent*) override {
        // Fully transparent unless a take is being recorded.
        if (!manager_.recording()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = inputColor(manager_.inputStatus());
        const auto levels = levels_->shown();
        const double width = barWidth(this->width(), levels.size());
        // Bars, 2, then the status text (at most two lines): centred as one block in the row's height.
        const double barsHeight = 20;
        painter.setFont(uiFont(12));
        const QString status = localized(inputKey(manager_.inputStatus()));
        const QFontMetricsF metrics(painter.font());
        // Measures the wrapped text at the widget's width in a rectangle of ample height, then
        // caps the result at two lines, so a long translation can't push the bars out of the row.
        const double textHeight = std::min(
            metrics.boundingRect(QRectF(0, 0, this->width(), 1000), Qt::AlignLeft | Qt::TextWordWrap, status).height(),
            2 * metrics.lineSpacing());
        // Half of the height left over goes above the block: at 54 high with a text of 15 it is
        // (54 - 37) / 2 = 8.5. A block taller than the widget starts at 0 and not above the edge.
        const double top = std::max((this->height() - (barsHeight + 2 + textHeight)) / 2, 0.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // A level of 0.5 gives a bar 9 high, 0.1 gives 1.8 and is raised to 4 so that a quiet
            // moment still shows a dot, and 1.4 is clamped to 18. The bar is centred in the band
            // of 20, so the 9 high one starts 5.5 below its top.
            const double height = std::max(18.0 * std::clamp(double(levels[i]), 0.0, 1.0), 4.0);
            const QRectF bar(i * (width + 3), top + (barsHeight - height) / 2, width, height);
            // A radius of half the shorter side rounds the ends fully, whichever of width and
            // height is smaller.
            painter.drawRoundedRect(bar, std::min(width, height) / 2, std::min(width, height) / 2);
        }
        painter.setPen(colour);
        const QRectF text(0, top + barsHeight + 2, this->width(), textHeight);
        painter.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, status);
    }

private:
    SpeechVoiceManager& manager_;
    RecordingLevelAnimation* levels_;
};

// A one-line label that elides its text in the middle and shows the whole text in the app's tooltip below it.
class VoiceDraftDialog::ElidedLabel : public QLabel {
public:
    // The ignored horizontal policy, the minimum of 0 and the zero width in sizeHint() work
    // together: the layout gives the label whatever width is left, and a long file name can't
    // widen the row or push the replace button out.
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
    }
    // The text is kept in full_ and not handed to QLabel, so text() stays empty and fullText() is
    // the one to read. The accessible name is set for the same reason: it carries the whole name,
    // not the elided one.
    void setFullText(const QString& text) {
        full_ = text;
        attachTooltip(this, text, TooltipPlacement::bottom);
        setAccessibleName(text);
        update();
    }
    const QString& fullText() const { return full_; }
    // Elides anew for the current width and font at each call, so there is no shortened text to
    // update after a resize.
    QString shownText() const { return fontMetrics().elidedText(full_, Qt::ElideMiddle, width()); }
    QSize sizeHint() const override { return {0, fontMetrics().height()}; }

protected:
    // Replaces QLabel's own painting, so a pixmap, an alignment or a text set through QLabel has
    // no effect here.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

private:
    QString full_;
};

// The manager is kept by reference and must outlive the dialog. Labels start with empty texts and
// the pickers without titles; the refresh() at the end fills them in. A new widget therefore needs
// both its creation here and its text and colour in refresh(), or it stays blank or keeps the old
// language.
VoiceDraftDialog::VoiceDraftDialog(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
    setObjectName("voice.draft");
    setFixedSize(panelSize);
    // Header: title and the round close button.
    auto* headerPart = new QWidget(this);
    auto* header = new QHBoxLayout(headerPart);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(20);
    title_ = label("", 19, QFont::DemiBold, primaryText(), this, "voice.draft.title");
    title_->setWordWrap(false);
    header->addWidget(title_, 1, Qt::AlignVCenter);
    close_ = makeModalCloseButton(localized("关闭"), this);
    close_->setObjectName("voice.draft.close");
    header->addWidget(close_, 0, Qt::AlignVCenter);
    // Only asks the manager to stop and leaves closing to whoever shows the dialog. While a save
    // runs the click does nothing; the cancel button and Escape follow the same rule, so a change
    // to it belongs in all three places.
    connect(close_, &QAbstractButton::clicked, this, [this] {
        if (!manager_.saving()) manager_.stop();
    });

    // The content: its sections 20 apart, from the top.
    auto* contentPart = new QWidget(this);
    auto* layout = new QVBoxLayout(contentPart);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);

    // Name section.
    auto* nameSection = new QVBoxLayout;
    // The section's layout has no widget yet when its label and row are added, so these begin as
    // children of the dialog. Adding the section to the content layout below moves them under the
    // content part.
    nameSection->setSpacing(8);
    nameLabel_ = label("", 14, QFont::Normal, primaryText(), this, "voice.draft.nameLabel");
    nameSection->addWidget(nameLabel_);
    nameRow_ = new QWidget(this);
    nameRow_->setObjectName("voice.draft.nameRow");
    auto* nameLine = new QHBoxLayout(nameRow_);
    nameLine->setContentsMargins(0, 0, 0, 0);
    nameLine->setSpacing(8);
    name_ = new QLineEdit(nameRow_);
    name_->setObjectName("voice.draft.name");
    name_->setFixedWidth(180);
    nameLine->addWidget(name_);
    nameHint_ = label("", 12, QFont::Normal, secondaryText(), nameRow_, "voice.draft.nameHint");
    nameLine->addWidget(nameHint_, 1);
    nameSection->addWidget(nameRow_);
    layout->addLayout(nameSection);

    // Add dialog: the prompt to read and the recorder row.
    recordSection_ = new QWidget(this);
    recordSection_->setObjectName("voice.draft.recordSection");
    auto* record = new QVBoxLayout(recordSection_);
    record->setContentsMargins(0, 0, 0, 0);
    record->setSpacing(20);
    auto* promptSection = new QVBoxLayout;
    promptSection->setSpacing(8);
    auto* promptHead = new QHBoxLayout;
    readPrompt_ = label("", 14, QFont::Normal, primaryText(), recordSection_, "voice.draft.readPrompt");
    readPrompt_->setWordWrap(false);
    promptHead->addWidget(readPrompt_);
    promptHead->addStretch(1);
    playPrompt_ = button(ButtonStyle::compactSecondary, "", "voice.draft.playPrompt", recordSection_);
    promptHead->addWidget(playPrompt_);
    promptSection->addLayout(promptHead);
    // The text to read on its card, 12 inside the card's edges (a label's own margins give way to the
    // application's style sheet).
    promptCard_ = new QWidget(recordSection_);
    promptCard_->setObjectName("voice.draft.promptCard");
    auto* card = new QVBoxLayout(promptCard_);
    // The line distance is also added under the last line: 5 less at the bottom keeps the text 12 inside.
    card->setContentsMargins(12, 12, 12, 12 - 5);
    prompt_ = label("", 14, QFont::Normal, primaryText(), promptCard_, "voice.draft.prompt");
    card->addWidget(prompt_);
    promptCard_->installEventFilter(this);  // paints the card
    promptSection->addWidget(promptCard_);
    recordHint_ = label("", 12, QFont::Normal, secondaryText(), recordSection_, "voice.draft.recordHint");
    promptSection->addWidget(recordHint_);
    record->addLayout(promptSection);
    auto* recorder = new QHBoxLayout;
    recorder->setSpacing(8);
    recordButton_ = button(ButtonStyle::compactSecondary, "", "voice.draft.record", recordSection_);
    recorder->addWidget(recordButton_, 0, Qt::AlignVCenter);
    // The meter and the preview button share one place.
    auto* place = new QWidget(recordSection_);
    // A fixed height keeps the recorder row from jumping when the preview button is shown or
    // hidden.
    place->setFixedHeight(54);
    auto* stack = new QGridLayout(place);
    stack->setContentsMargins(0, 0, 0, 0);
    meter_ = new Meter(manager_, place);
    stack->addWidget(meter_, 0, 0);
    // Created after the meter in the same cell, so it lies above it and receives the clicks. The
    // two don't collide to the eye: the meter paints only during a recording, and refresh() shows
    // this button only outside one.
    playDraft_ = button(ButtonStyle::compactSecondary, "", "voice.draft.playDraft", place);
    stack->addWidget(playDraft_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    recorder->addWidget(place, 1);
    duration_ = label("", 12, QFont::Normal, secondaryText(), recordSection_, "voice.draft.seconds");
    duration_->setWordWrap(false);
    // Fixed so that the meter beside it keeps its width while the number of seconds grows.
    duration_->setFixedWidth(48);
    duration_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    recorder->addWidget(duration_, 0, Qt::AlignVCenter);
    record->addLayout(recorder);
    layout->addWidget(recordSection_);
    // The same call is made whether the button reads play or stop; the manager tells the two apart
    // from what is playing. The other preview buttons work the same way.
    connect(playPrompt_, &QAbstractButton::clicked, this, [this] { manager_.playPrompt(); });
    connect(playDraft_, &QAbstractButton::clicked, this, [this] { manager_.playDraft(); });
    // One button starts and ends a take. The state is asked at the click and not captured, so it
    // fits the manager even after the recording ended by itself.
    connect(recordButton_, &QAbstractButton::clicked, this, [this] {
        if (manager_.recording())
            manager_.finishRecording();
        else
            manager_.startRecording();
    });

    // Import dialog: the file row and the check list of the three steps.
    fileRow_ = new QWidget(this);
    fileRow_->setObjectName("voice.draft.fileRow");
    auto* fileLine = new QHBoxLayout(fileRow_);
    fileLine->setContentsMargins(0, 0, 0, 0);
    fileLine->setSpacing(8);
    fileIcon_ = new QLabel(fileRow_);
    fileIcon_->setFixedSize(18, 18);
    fileLine->addWidget(fileIcon_, 0, Qt::AlignVCenter);
    auto* fileText = new QVBoxLayout;
    fileText->setSpacing(4);
    fileName_ = new ElidedLabel(fileRow_);
    fileName_->setObjectName("voice.draft.fileName");
    fileText->addWidget(fileName_);
    fileDuration_ = label("", 14, QFont::Normal, secondaryText(), fileRow_, "voice.draft.fileDuration");
    fileDuration_->setWordWrap(false);
    fileText->addWidget(fileDuration_);
    fileLine->addLayout(fileText, 1);
    replace_ = button(ButtonStyle::compactSecondary, "", "voice.draft.replace", fileRow_);
    fileLine->addWidget(replace_, 0, Qt::AlignVCenter);
    layout->addWidget(fileRow_);
    // The default is only a starting value: the click handler reads the member when it runs, so a
    // function set later is the one used.
    chooseFile = chooseAudioFile;
    connect(replace_, &QAbstractButton::clicked, this, [this] {
        // An empty function and a cancelled choice both come out as no file, and then the current
        // draft stays as it is.
        if (const auto file = chooseFile ? chooseFile(this) : std::nullopt) manager_.importAudio(*file);
    });
    checks_ = new QWidget(this);
    checks_->setObjectName("voice.draft.checks");
    auto* checkLayout = new QVBoxLayout(checks_);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    checkLayout->setSpacing(8);
    // The arrays count from 0, while the object names and the manager's step numbers count from 1:
    // checkMarks_[0] is "voice.import.check.1.mark". Keep the offset here and in refresh() the
    // same.
    for (int i = 0; i < 3; ++i) {
        auto* row = new QWidget(checks_);
        row->setObjectName(QString("voice.import.check.%1").arg(i + 1));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        checkMarks_[i] = new QLabel(row);
        checkMarks_[i]->setObjectName(QString("voice.import.check.%1.mark").arg(i + 1));
        checkMarks_[i]->setFixedSize(16, 16);
        line->addWidget(checkMarks_[i]);
        // The working step turns a small spinner in the mark's place.
        checkSpinners_[i] = new BusySpinner(row);
        checkSpinners_[i]->setObjectName(QString("voice.import.check.%1.spinner").arg(i + 1));
        checkSpinners_[i]->hide();
        line->addWidget(checkSpinners_[i]);
        checkTexts_[i] = label("", 14, QFont::Normal, primaryText(), row);
        checkTexts_[i]->setObjectName(QString("voice.import.check.%1.text").arg(i + 1));
        line->addWidget(checkTexts_[i], 1);
        checkLayout->addWidget(row);
    }
    layout->addWidget(checks_);

    // Settings dialog: speed and pause.
    settingsSection_ = new QWidget(this);
    settingsSection_->setObjectName("voice.draft.settingsSection");
    auto* settings = new QVBoxLayout(settingsSection_);
    settings->setContentsMargins(0, 0, 0, 0);
    settings->setSpacing(20);
    speedLabel_ = label("", 14, QFont::Normal, primaryText(), settingsSection_, "voice.draft.speedLabel");
    speed_ = new AppSegmentedPicker({}, settingsSection_);
    speed_->setObjectName("voice.draft.speed");
    pauseLabel_ = label("", 14, QFont::Normal, primaryText(), settingsSection_, "voice.draft.pauseLabel");
    pause_ = new AppSegmentedPicker({}, settingsSection_);
    pause_->setObjectName("voice.draft.pause");
    // Gives both settings the same build: a heading 8 above its picker.
    for (auto [heading, picker] : {std::pair{speedLabel_, speed_}, std::pair{pauseLabel_, pause_}}) {
        picker->setAnimatesSelection(false);  // a choice stands at once
        auto* section = new QVBoxLayout;
        section->setSpacing(8);
        section->addWidget(heading);
        section->addWidget(picker);
        settings->addLayout(section);
    }
    layout->addWidget(settingsSection_);
    // The segment index is cast directly to the enumerator, and refresh() casts back. The order of
    // the titles set there must therefore match the order of the enumerators, or a click stores
    // another speed than the one it names. The range check drops an index outside the three
    // segments, such as -1.
    connect(speed_, &AppSegmentedPicker::selectionChosen, this, [this](int index) {
        if (index >= 0 && index < 3) manager_.setDraftSpeed(static_cast<SpeechVoiceSpeed>(index));
    });
    connect(pause_, &AppSegmentedPicker::selectionChosen, this, [this](int index) {
        if (index >= 0 && index < 3) manager_.setDraftPause(static_cast<SpeechVoicePause>(index));
    });

    // The transcript block.
    auto* block = new QVBoxLayout;
    block->setSpacing(8);
    auto* blockHead = new QHBoxLayout;
    transcriptLabel_ = label("", 14, QFont::Normal, primaryText(), this, "voice.draft.transcriptLabel");
    transcriptLabel_->setWordWrap(false);
    blockHead->addWidget(transcriptLabel_);
    blockHead->addStretch(1);
    // Three candidates for the place at the right of the label are added side by side; refresh()
    // lets at most one of them show.
    playOriginal_ = button(ButtonStyle::compactSecondary, "", "voice.settings.playOriginal", this);
    playRecording_ = button(ButtonStyle::compactSecondary, "", "voice.import.playRecording", this);
    transcriptMessage_ = label("", 12, QFont::Normal, secondaryText(), this, "voice.draft.transcriptNote");
    transcriptMessage_->setWordWrap(false);
    blockHead->addWidget(playOriginal_);
    blockHead->addWidget(playRecording_);
    blockHead->addWidget(transcriptMessage_);
    block->addLayout(blockHead);
    // The voice is looked up at the click, since the manager may have stopped editing it since the
    // last refresh, and dereferencing an empty optional is undefined.
    connect(playOriginal_, &QAbstractButton::clicked, this, [this] {
        if (manager_.editingVoice()) manager_.playVoice(*manager_.editingVoice());
    });
    connect(playRecording_, &QAbstractButton::clicked, this, [this] { manager_.playDraft(); });
    transcript_ = new QPlainTextEdit(this);
    transcript_->setObjectName("voice.transcript.input");
    transcript_->setFixedHeight(90);
    transcript_->setFrameShape(QFrame::NoFrame);
    transcript_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    transcript_->document()->setDocumentMargin(8);
    transcript_->viewport()->setObjectName("voice.transcript.nativeEditor");
    // Two filters are needed because the events go to different objects: the editor receives the
    // input method events, its viewport the paint events.
    transcript_->installEventFilter(this);
    transcript_->viewport()->installEventFilter(this);  // paints the rounded fill and border
    block->addWidget(transcript_);
    auto* hintRow = new QHBoxLayout;
    transcriptHint_ = label("", 12, QFont::Normal, secondaryText(), this, "voice.draft.transcriptHint");
    hintRow->addWidget(transcriptHint_, 1);
    hintRow->addSpacing(8);
    counter_ = label("", 12, QFont::Normal, secondaryText(), this, "voice.draft.counter");
    counter_->setWordWrap(false);
    hintRow->addWidget(counter_, 0, Qt::AlignVCenter);
    block->addLayout(hintRow);
    failure_ = new QWidget(this);
    failure_->setObjectName("voice.transcript.failure");
    auto* failureLine = new QHBoxLayout(failure_);
    failureLine->setContentsMargins(0, 0, 0, 0);
    failureLine->setSpacing(6);
    failureIcon_ = new QLabel(failure_);
    failureIcon_->setFixedSize(14, 14);
    failureLine->addWidget(failureIcon_, 0, Qt::AlignTop);
    failureText_ = label("", 12, QFont::Normal, secondaryText(), failure_, "voice.draft.failureText");
    failureLine->addWidget(failureText_, 1);
    block->addWidget(failure_);
    layout->addLayout(block);

    status_ = label("", 12, QFont::Normal, red(), this, "voice.draft.error");
    layout->addWidget(status_);
    // Takes up the height left free by hidden sections, so the visible ones stay at the top of the
    // fixed panel instead of spreading out.
    layout->addStretch(1);

    footer_ = new QWidget(this);
    footer_->setObjectName("voice.draft.footer");
    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(8);
    footer->addStretch(1);
    cancel_ = makeModalActionButton(localized("取消"), false, footer_);
    cancel_->setObjectName("voice.draft.cancel");
    save_ = makeModalActionButton(localized("voice.save"), true, footer_);
    save_->setObjectName("voice.draft.save");
    footer->addWidget(cancel_);
    footer->addWidget(save_);
    // The shared modal layout holds the three parts.
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->addWidget(makeStandardModalContent(headerPart, contentPart, footer_, this));

    // textEdited is sent for the user's edits and not for setText(), so a name written by
    // refresh() doesn't come back here; updating_ guards the same path once more.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!updating_) manager_.setDraftName(text.toStdString());
    });
    // The transcript is written back only outside an input method's composition.
    connect(transcript_, &QPlainTextEdit::textChanged, this, [this] {
        // Written ahead of the guard, so the number also follows changes that are not passed on,
        // such as a text put in by syncTranscript(). The colour past the limit is left to
        // refresh().
        counter_->setText(QString("%1/%2").arg(characterCount(typedText(*transcript_->document()))).arg(transcriptLimit));
        // Without the first test, a text coming from the manager would be sent back to it in the
        // middle of refresh(). The second holds back unfinished input; the event filter clears
        // composing_ before the editor handles the committing event, so the finished text does
        // pass.
        if (updating_ || composing_) return;
        manager_.setDraftTranscript(typedText(*transcript_->document()).toStdString());
    });
    connect(save_, &QAbstractButton::clicked, this, [this] { manager_.save(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (!manager_.saving()) manager_.stop();
    });
    // With the dialog as the receiver, the connection ends when the dialog is destroyed, so a
    // later signal from the manager can't reach it.
    connect(&manager_, &SpeechVoiceManager::changed, this, &VoiceDraftDialog::refresh);
    // Must stay last: it touches the widgets of every section, so all the pointers have to be set
    // by now.
    refresh();
}

// Derived at each call and not stored, so one open dialog can turn from one mode into another. A
// voice being edited takes precedence over an import draft, and anything else counts as recording.
VoiceDraftDialog::Mode VoiceDraftDialog::mode() const {
    if (manager_.editingVoice()) return Mode::settings;
    if (manager_.isImportDraft()) return Mode::import;
    return Mode::record;
}

// Copies the manager's transcript into the editor. While an input method composes, replacing the
// text would break off the composition, so the copy waits for a refresh after it.
void VoiceDraftDialog::syncTranscript() {
    // Never while an input method composes; an equal text keeps the selection as it is.
    if (composing_) return;
    const QString text = q(manager_.draftTranscript());
    // Besides the selection, this protects the undo history, which setPlainText() clears. As each
    // edit can lead to a refresh, replacing an equal text would leave the user nothing to undo.
    if (typedText(*transcript_->document()) == text) return;
    // The caret goes where the selection began, within the new text.
    const int caret = transcript_->textCursor().selectionStart();
    transcript_->setPlainText(text);
    QTextCursor cursor = transcript_->textCursor();
    cursor.setPosition(std::min<int>(caret, static_cast<int>(text.size())));
    transcript_->setTextCursor(cursor);
}

// Safe to repeat: it reads the manager, writes the widgets and calls none of the manager's
// setters. updating_ is set for the whole run and cleared on the last line, so an early return
// added in between would leave the user's later edits unsent.
void VoiceDraftDialog::refresh() {
    updating_ = true;
    const Mode mode = this->mode();
    const qreal ratio = devicePixelRatioF();
    const bool working = manager_.working(), recording = manager_.recording(), saving = manager_.saving();
    const bool hasDraft = manager_.draft().has_value();
    // The name set in the constructor is replaced by the first refresh, so look the dialog up by
    // its name for the mode.
    setObjectName(mode == Mode::settings ? "voice.settings.modal" : mode == Mode::import ? "voice.import.modal" : "voice.add.modal");
    // The add dialog's own names for its close button, name field and footer.
    const bool adding = mode == Mode::record;
    // Each branch sets a name, also outside the add dialog, because the same widgets may have
    // carried the add dialog's names a moment ago.
    close_->setObjectName(adding ? "voice.add.close" : "voice.draft.close");
    name_->setObjectName(adding ? "voice.add.name" : "voice.draft.name");
    footer_->setObjectName(adding ? "voice.add.footer" : "voice.draft.footer");

    title_->setText(localized(mode == Mode::settings ? "voice.settings" : mode == Mode::import ? "voice.import" : "voice.add"));
    setTextColor(title_, primaryText());
    close_->setAccessibleName(localized("关闭"));
    close_->setEnabled(!saving);

    // Name section: the add dialog locks it while recording or working, the others while working.
    nameLabel_->setText(localized("voice.name"));
    setTextColor(nameLabel_, primaryText());
    name_->setPlaceholderText(localized("voice.name"));
    styleField(name_);
    // After styleField(), which sets 13.
    name_->setFont(uiFont(14));
    // setText() moves the caret to the end. Writing only a different name lets the user go on
    // typing in the middle of it while refreshes come in.
    if (name_->text().toStdString() != manager_.draftName()) name_->setText(q(manager_.draftName()));
    nameHint_->setText(localized("voice.name.lengthHint"));
    setSecondary(nameHint_, 12);
    name_->setEnabled(!working && !(mode == Mode::record && recording));
    // In the add and import dialogs the label stays at full strength while the field is locked;
    // only in the settings dialog does it dim with it.
    nameLabel_->setEnabled(mode != Mode::settings || !working);
    // Follows the field's state, so it has to come after the line that sets it.
    nameHint_->setEnabled(name_->isEnabled());

    // Add dialog.
    recordSection_->setVisible(mode == Mode::record);
    readPrompt_->setText(localized("voice.readPrompt"));
    setTextColor(readPrompt_, primaryText());
    // The manager uses "demo" and "recording" as playing IDs beside those of stored voices: the
    // first is the spoken prompt, the second the current draft.
    const bool demoPlaying = manager_.playingID() == "demo";
    static_cast<KitButton*>(playPrompt_)->setText(localized(demoPlaying ? "voice.stopPreview" : "voice.demo"));
    static_cast<KitButton*>(playPrompt_)->setSymbol(demoPlaying ? "stop.fill" : "speaker.wave.2");
    playPrompt_->setEnabled(!recording && !working);
    // The prompt follows the manager's language, which may differ from that of the interface,
    // hence the lookup by locale instead of localized(). Any code but the two Chinese ones falls
    // back to English.
    const std::string locale = manager_.language() == "zh-hant" ? "zh-Hant" : manager_.language() == "zh-hans" ? "zh-Hans" : "en";
    // The text to read, 5 between its lines.
    const QString promptText = q(L10n::localizedStringForLocale("voice.prompt", locale));
    prompt_->setTextFormat(Qt::RichText);
    // The text is placed inside markup, so it is escaped first; a "<" or "&" in a translation
    // would otherwise be read as HTML. The line distance of 5 is the same 5 taken off the card's
    // bottom margin, so the two must change together.
    prompt_->setText(QString("<p style=\"margin:0; line-height:5px; -qt-line-height-type:line-distance;\">%1</p>")
                         .arg(promptText.toHtmlEscaped()));
    // Set from the plain text, so that a screen reader gets the prompt without the markup.
    prompt_->setAccessibleName(promptText);
    setTextColor(prompt_, primaryText());
    recordHint_->setText(localized("voice.recordHint"));
    setSecondary(recordHint_, 12);
    // Recording is tested first, because an earlier draft may still exist during a new take, and
    // the button must then offer to stop.
    static_cast<KitButton*>(recordButton_)->setText(localized(recording ? "voice.recordStop" : hasDraft ? "voice.rerecord" : "voice.record"));
    // While recording the stop square, else the read-aloud glyph in its 16 frame.
    static_cast<KitButton*>(recordButton_)->setSymbol(recording ? "stop.fill" : "speech.reading", recording ? 0 : 16);
    recordButton_->setEnabled(!working);
    meter_->setAccessibleName(localized(inputKey(manager_.inputStatus())));  // one element: the status text
    meter_->follow();
    // Needed beside follow(): what is painted also depends on the recording state and the input
    // status. When a take ends, this repaint clears the bars even if no value moved.
    meter_->update();
    playDraft_->setVisible(hasDraft && !recording);
    static_cast<KitButton*>(playDraft_)->setText(localized(manager_.playingID() == "recording" ? "voice.stopPreview" : "voice.playRecording"));
    static_cast<KitButton*>(playDraft_)->setSymbol(manager_.playingID() == "recording" ? "stop.fill" : "play.fill");
    playDraft_->setEnabled(!working);
    duration_->setText(durationText(manager_.seconds()));
    duration_->setFont(withMonospacedDigits(uiFont(12)));
    // Hidden by colour and not by setVisible(), so the label keeps its 48 in the row and the parts
    // beside it don't shift when the first take begins.
    setTextColor(duration_, (recording || hasDraft) ? secondaryText() : Qt::transparent);

    // Import dialog.
    fileRow_->setVisible(mode == Mode::import);
    checks_->setVisible(mode == Mode::import);
    fileIcon_->setPixmap(Symbols::pixmap("waveform", 16, primaryText(), ratio));
    fileName_->setFont(uiFont(12));
    setTextColor(fileName_, primaryText());
    fileName_->setFullText(q(manager_.importFilename()));
    fileDuration_->setVisible(hasDraft);
    fileDuration_->setText(durationText(manager_.seconds()));
    setSecondary(fileDuration_, 14);
    static_cast<KitButton*>(replace_)->setText(localized("voice.import.replace"));
    replace_->setEnabled(!working);
    // Four parallel tables, indexed by step. They hold keys and not texts, so a switch of language
    // takes effect at the next refresh. The first two steps read the same while pending and
    // active; only the transcript step has a text of its own for each.
    static const char* pendingKeys[] = {"voice.import.reading", "voice.import.detecting", "voice.import.transcriptPending"};
    static const char* activeKeys[] = {"voice.import.reading", "voice.import.detecting", "voice.transcript.working"};
    static const char* doneKeys[] = {"voice.import.readable", "voice.import.speech", "voice.import.transcribed"};
    static const char* failedKeys[] = {"voice.import.readFailed", "voice.import.speechUnknown", "voice.import.transcriptFailed"};
    for (int i = 0; i < 3; ++i) {
        const ImportCheckState state = manager_.importCheckState(i + 1);
        const char* key = pendingKeys[i];
        QPixmap mark;
        QColor colour = secondaryText();
        switch (state) {
        case ImportCheckState::pending: mark = Symbols::pixmap("circle", 14, secondaryText(), ratio); break;
        // The mark stays an empty pixmap, as the spinner is shown in its stead.
        case ImportCheckState::active: key = activeKeys[i]; break;
        case ImportCheckState::done:
            key = doneKeys[i];
            mark = Symbols::pixmap("checkmark.circle.fill", 14, systemGreen(), ratio);
            colour = primaryText();
            break;
        // A warning and a failure look alike. For step 2 (i = 1) either gives
        // "voice.import.speechUnknown" with the orange triangle; the exact state remains readable
        // in the "checkState" property set below.
        case ImportCheckState::warning:
        case ImportCheckState::failed:
            key = failedKeys[i];
            mark = Symbols::pixmap("exclamationmark.triangle", 14, systemOrange(), ratio);
            colour = primaryText();
            break;
        }
        checkMarks_[i]->setPixmap(mark);
        checkMarks_[i]->setVisible(state != ImportCheckState::active);
        checkSpinners_[i]->setVisible(state == ImportCheckState::active);
        checkMarks_[i]->setProperty("checkState", static_cast<int>(state));
        checkTexts_[i]->setText(localized(key));
        checkTexts_[i]->setFont(uiFont(14));
        setTextColor(checkTexts_[i], colour);
    }

    // Settings dialog.
    settingsSection_->setVisible(mode == Mode::settings);
    settingsSection_->setEnabled(!working);
    speedLabel_->setText(localized("voice.speed"));
    pauseLabel_->setText(localized("voice.pause"));
    setTextColor(speedLabel_, primaryText());
    setTextColor(pauseLabel_, primaryText());
    // Set at each refresh for the current language, and ahead of the selection, since the pickers
    // start without segments.
    speed_->setTitles({localized("voice.speed.slower"), localized("voice.speed.normal"), localized("voice.speed.faster")});
    pause_->setTitles({localized("voice.pause.original"), localized("voice.pause.gentle"), localized("voice.pause.spacious")});
    speed_->setAccessibleName(localized("voice.speed"));
    pause_->setAccessibleName(localized("voice.pause"));
    if (speed_->selection() != static_cast<int>(manager_.draftSpeed())) speed_->setSelection(static_cast<int>(manager_.draftSpeed()));
    if (pause_->selection() != static_cast<int>(manager_.draftPause())) pause_->setSelection(static_cast<int>(manager_.draftPause()));

    // Transcript block: the label and at most one trailing element.
    transcriptLabel_->setText(localized("voice.transcript.label"));
    setTextColor(transcriptLabel_, primaryText());
    // mode() already implies an edited voice; the second test keeps the dereference below visibly
    // guarded.
    const bool originalShown = mode == Mode::settings && manager_.editingVoice();
    const bool recordingShown = !originalShown && manager_.isImportDraft();
    playOriginal_->setVisible(originalShown);
    playRecording_->setVisible(recordingShown);
    if (originalShown) {
        const std::string& id = manager_.editingVoice()->id;
        // A recording still being loaded counts as busy too, so the button already offers to stop
        // before the sound begins.
        const bool busy = manager_.playingID() == id || manager_.loadingPlaybackID() == id;
        static_cast<KitButton*>(playOriginal_)->setText(localized(busy ? "voice.recording.stopOriginal" : "voice.recording.playOriginal"));
        static_cast<KitButton*>(playOriginal_)->setSymbol(busy ? "stop.fill" : "play.fill");
        playOriginal_->setEnabled(!working && !saving);
    }
    static_cast<KitButton*>(playRecording_)
        ->setText(localized(manager_.playingID() == "recording" ? "voice.recording.stopOriginal" : "voice.playRecording"));
    static_cast<KitButton*>(playRecording_)->setSymbol(manager_.playingID() == "recording" ? "stop.fill" : "play.fill");
    playRecording_->setEnabled(manager_.isImportReady() && !saving);
    // Comes last of the three: with an import draft the play button takes the place and the
    // message is not shown. A failure also suppresses it, as it has its own line below the editor.
    const bool messageShown = !originalShown && !recordingShown && !manager_.transcriptionFailure() && manager_.transcriptionMessage();
    transcriptMessage_->setVisible(messageShown);
    transcriptMessage_->setText(q(manager_.transcriptionMessage().value_or("")));
    setSecondary(transcriptMessage_, 12);
    styleField(transcript_);
    transcript_->setFont(uiFont(14));
    transcript_->setPlaceholderText(localized("voice.transcript.placeholder"));
    transcript_->setAccessibleName(localized("voice.transcript.label"));
    // Text typed while the manager works would be overwritten by its result: the editor waits.
    transcript_->setEnabled(!working && !recording);
    syncTranscript();
    transcriptHint_->setText(localized("voice.transcript.hint"));
    setSecondary(transcriptHint_, 12);
    // Counted after syncTranscript(), so that it covers the text now in the editor.
    const int count = characterCount(typedText(*transcript_->document()));
    counter_->setText(QString("%1/%2").arg(count).arg(transcriptLimit));
    counter_->setFont(withMonospacedDigits(uiFont(12)));
    // 500 characters are still in the normal colour, 501 turn red. Nothing here cuts the text off;
    // whether it can be saved is the manager's answer in canSave().
    setTextColor(counter_, count > transcriptLimit ? red() : secondaryText());
    failure_->setVisible(manager_.transcriptionFailure().has_value());
    failureIcon_->setPixmap(Symbols::pixmap("exclamationmark.triangle", 12, secondaryText(), ratio));
    failureText_->setText(q(manager_.transcriptionFailure().value_or("")));
    setSecondary(failureText_, 12);

    // Status line: the error; in the add dialog "voice.working" while the manager works.
    if (manager_.error()) {
        status_->setText(q(*manager_.error()));
        setTextColor(status_, red());
    } else if (mode == Mode::record && working) {
        status_->setText(localized("voice.working"));
        setTextColor(status_, secondaryText());
    } else {
        status_->clear();
    }
    status_->setFont(uiFont(12));
    // Decided from the text just set, so an empty line takes no room in the layout, also when the
    // error itself is an empty string.
    status_->setVisible(!status_->text().isEmpty());

    static_cast<void>(cancel_);
    cancel_->setText(localized("取消"));
    cancel_->setEnabled(!saving);
    save_->setText(localized("voice.save"));
    // The only gate for saving on this side: the click handler calls save() without a check of its
    // own.
    save_->setEnabled(manager_.canSave());
    update();
    updating_ = false;
}

// Colours and texts are read when refresh() runs, so a repaint alone would keep the old ones. The
// guard keeps a change event that arrives during refresh() from starting it again within itself.
void VoiceDraftDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) && !updating_) refresh();
}

void VoiceDraftDialog::paintEvent(QPaintEvent*) {
    // The chrome colour, corners of 16 and a faint border in the primary colour.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(shape, themeChromeColor());
    QPainterPath border;
    // Moved in by half a pixel so that the line of 1 lies wholly inside the widget; the radius
    // shrinks by the same half, 16 to 15.5, to run parallel to the filled shape.
    border.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
    painter.setPen(QPen(withOpacity(primaryText(), 0.08), 1));
    painter.drawPath(border);
}

// Looks at events before their widgets do and hands them to the base class, which lets them
// through. So the widgets still handle their input and paint their text over the background drawn
// here.
bool VoiceDraftDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == transcript_ && event->type() == QEvent::InputMethod) {
        // A non-empty preedit string means that the composition goes on; the event that commits or
        // cancels it carries an empty one and clears the flag.
        composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Paint && (watched == promptCard_ || watched == transcript_->viewport())) {
        // The prompt's card and the editor's chrome fill with its border, drawn under their text.
        auto* widget = static_cast<QWidget*>(watched);
        // Lives only in this block. It has to be finished before the widget opens a painter of its
        // own, as a widget can have only one active painter at a time.
        QPainter painter(widget);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        if (watched == promptCard_) {
            shape.addRoundedRect(QRectF(widget->rect()), 12, 12);
            painter.fillPath(shape, withOpacity(primaryText(), 0.045));
        } else {
            shape.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            painter.fillPath(shape, themeChromeColor());
            painter.setPen(QPen(themeBorderColor(), 1));
            painter.drawPath(shape);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Receives the keys that the focused child left unhandled. Escape is consumed even during a save,
// when it does nothing, so it doesn't travel on to a parent that might act on it.
void VoiceDraftDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (!manager_.saving()) manager_.stop();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tessaril::ui
