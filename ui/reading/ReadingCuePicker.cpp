/*
 * Lets the user pick the sound for the start or the end of a reading, and hear each one first. The
 * model holds the pending choice, the running preview and its error, and emits a signal on
 * changes; the view answers by setting its buttons and message afresh from the model. Clicks go
 * only to the model, and the settings are written when the choice is confirmed. The picker is on
 * screen while the shell holds a phase for it, so confirming, cancelling and dismissing all close
 * it by clearing that phase.
 */
#include "ui/reading/ReadingCuePicker.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <fstream>
#include <iterator>

#include "app/reading/AudioOutput.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "speech/reading/SessionEvents.hpp"
#include "speech/reading/SpeechTimeline.hpp"
#include "ui/reading/ReadingCueSettings.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChoiceButtonAccessibility.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

// The language is looked up at the call, so a label keeps the text it had when it was built. Some
// keys are themselves Chinese words.
QString qtext(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// The argument is passed twice, first to choose the template and then to fill its placeholder.
QString qformat(const std::string& key, const QString& argument) {
    return QString::fromStdString(L10n::fillPlaceholders(
        L10n::localizedTemplate(key, L10n::currentLanguageCode(), {argument.toStdString()}), {argument.toStdString()}));
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are; text mode on Windows would translate line endings
    // inside the audio data.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An unknown ID, a cue without a file, an unreadable file and data that fails to decode all end as
// nullopt, so callers have one failure to handle. Nothing is cached: each call reads and decodes
// the file again.
std::optional<std::vector<float>> cueSamples(const std::string& cueID) {
    const auto* cue = speech::ReadingCue::lookup(cueID);
    const auto path = cue ? cue->resourcePath() : std::nullopt;
    const auto bytes = path ? readFile(*path) : std::nullopt;
    if (!bytes) return std::nullopt;
    try {
        return speech::decodeSpeechWAV(*bytes).samples;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A row's choice: the selection mark, the kind of sound and the title (elided in the middle). Checked while
// it is the chosen row, which a screen reader hears as selected.
class CueChoiceButton final : public QAbstractButton {
public:
    CueChoiceButton(const QString& title, bool music, QWidget* parent) : QAbstractButton(parent), music_(music) {
        makeChoiceButton(this);
        setText(title);
        setAccessibleName(title);
        // setChecked() has no effect on a button that is not checkable, and refresh() relies on it
        // to show the choice.
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::ArrowCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFixedHeight(32);
        // The painted title may be elided, so the tooltip carries it in full.
        attachTooltip(this, title, TooltipPlacement::bottom);
    }
    QSize sizeHint() const override { return {200, 32}; }

protected:
    // By default a click toggles the button. A click on the row already chosen would then uncheck
    // it, and nothing would set it right, because setSelectedID() returns early for the same ID
    // and emits no signal.
    void nextCheckState() override {}  // the model decides what is chosen
    // Colours are fetched at each paint, so a switch between light and dark needs no recolouring
    // here, unlike the labels.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double middle = height() / 2.0;
        Symbols::paint(painter, QRectF(0, middle - 12, 24, 24), isChecked() ? "largecircle.fill.circle" : "circle", 14,
                       isChecked() ? accent() : secondaryText());
        Symbols::paint(painter, QRectF(36, middle - 9, 18, 18), music_ ? "pianokeys" : "speaker.slash", 14, secondaryText());
        painter.setFont(uiFont(13));
        painter.setPen(primaryText());
        // The title starts at 66: the mark takes 24, a gap 12, the sound symbol 18 and another gap
        // 12.
        const QRectF title(66, 0, width() - 66, height());
        painter.drawText(title, Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(text(), Qt::ElideMiddle, int(title.width())));
        if (hasFocus()) {
            painter.setPen(QPen(accent(), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 3, -1, -3), 5, 5);
        }
    }

private:
    // Selects the symbol that is painted; it is false just for the "off" row.
    bool music_;
};

QLabel* label(const QString& text, double size, const QColor& colour, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(text, parent);
    l->setFont(uiFont(size, weight));
    QPalette colours = l->palette();
    // QLabel draws its text in the WindowText role, the same role applyColors() replaces later.
    colours.setColor(QPalette::WindowText, colour);
    l->setPalette(colours);
    return l;
}

}  // namespace

// MARK: model

ReadingCuePickerModel::ReadingCuePickerModel(bool startPhase, const std::string& selectedID, QObject* parent)
    : QObject(parent),
      startPhase_(startPhase),
      selectedID_(speech::ReadingCue::lookup(selectedID) ? QString::fromStdString(selectedID) : QStringLiteral("off")),
      timeline_(std::make_shared<speech::SpeechTimeline>()),
      output_(std::make_unique<AudioOutput>(timeline_)) {
    // Decodes the whole catalog while the model is being built. A cue that cannot be decoded gets
    // no entry, and its row shows a dash instead of a length.
    for (const auto& cue : speech::ReadingCue::catalog())
        if (const auto seconds = cueDuration(cue.id)) durations_[QString::fromStdString(cue.id)] = *seconds;
    // The end of a preview is found by polling, so the play button comes back up to about a tenth
    // of a second after the sound has ended.
    finished_.setInterval(100);
    connect(&finished_, &QTimer::timeout, this, &ReadingCuePickerModel::checkFinished);
    // stopPreview() may emit changed() before the error is set, so the second signal is what
    // brings the message to the view.
    connect(output_.get(), &AudioOutput::failed, this, [this] {
        stopPreview();
        error_ = qtext("reading.previewError");
        emit changed();
    });
}

ReadingCuePickerModel::~ReadingCuePickerModel() { output_->stop(); }

std::optional<double> ReadingCuePickerModel::cueDuration(const std::string& cueID) {
    const auto samples = cueSamples(cueID);
    if (!samples) return std::nullopt;
    // At a rate of 24,000, for example, 36,000 samples would give 1.5 seconds.
    return static_cast<double>(samples->size()) / speech::speechSampleRate;
}

// Takes the ID unchecked, since apply() tests it before saving. A preview that is playing goes on.
void ReadingCuePickerModel::setSelectedID(const QString& id) {
    if (selectedID_ == id) return;
    selectedID_ = id;
    emit changed();
}

void ReadingCuePickerModel::preview(const QString& cueID) {
    // A cue that is already playing is not restarted.
    if (playingID_ == cueID) return;
    // The previous preview must end first: this empties the shared timeline and, through the
    // signal, enables the old cue's button again.
    stopPreview();
    error_.reset();
    auto samples = cueSamples(cueID.toStdString());
    // Stays false for a cue that cannot be decoded, one with no samples and an output that does
    // not start, so all three lead to the same message.
    bool started = false;
    if (samples && !samples->empty()) {
        timeline_->clear();
        timeline_->setVolume(1.0);  // a preview plays at its own level, not the reading volume
        timeline_->schedule(cueID.toStdString(), std::move(*samples));
        started = output_->start();
    }
    if (started) {
        // Set only after the output has started, so a failed preview never leaves its button
        // disabled.
        playingID_ = cueID;
        finished_.start();
    } else {
        output_->stop();
        error_ = qtext("reading.previewError");
    }
    emit changed();
}

void ReadingCuePickerModel::checkFinished() {
    if (!playingID_) return finished_.stop();
    // Translates the frames played so far into a timeline position and takes the buffers heard by
    // then. A preview schedules a single buffer, so one heard buffer means the whole sound is
    // over.
    const auto heard = timeline_->takeHeardBuffers(timeline_->timelineFrameAt(output_->playedFrames()));
    if (heard.empty()) return;
    stopPreview();
    emit changed();
}

// Can be called at any time: the timer, output and timeline are reset even when nothing plays, but
// the signal is sent only if a preview was running. The ID is cleared before the signal because
// refresh() reads it.
void ReadingCuePickerModel::stopPreview() {
    finished_.stop();
    output_->stop();
    timeline_->clear();
    if (!playingID_) return;
    playingID_.reset();
    emit changed();
}

void ReadingCuePickerModel::apply(ReadingCueSettings& settings) {
    const std::string id = selectedID_.toStdString();
    // "off" is accepted without a lookup, while an ID missing from the catalog leaves the stored
    // setting as it was.
    if (id != "off" && !speech::ReadingCue::lookup(id)) return;
    stopPreview();
    settings.setMusicID(id, startPhase_ ? speech::ReadingCuePhase::start : speech::ReadingCuePhase::end);
}

// MARK: view

ReadingCuePicker::ReadingCuePicker(AppShellState& shell, std::shared_ptr<platform::SettingsStore> settings, bool startPhase,
                                   QWidget* parent)
    : QWidget(parent),
      shell_(shell),
      cues_(ReadingCueSettings::forStore(settings)),
      model_(startPhase, cues_->selection(startPhase ? speech::ReadingCuePhase::start : speech::ReadingCuePhase::end).musicID) {
    setObjectName("reading.cuePicker");
    // A fixed 560 × 640: the frame that takes its height from the content is as tall as that.
    setFixedSize(560, 640);
    setCursor(Qt::ArrowCursor);
    auto* headerPart = new QWidget(this);
    auto* header = new QHBoxLayout(headerPart);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(20);
    title_ = label(qtext(startPhase ? "reading.chooseStartSound" : "reading.chooseEndSound"), 19, primaryText(), this,
                   QFont::DemiBold);
    title_->setObjectName("reading.cuePicker.title");
    header->addWidget(title_);
    header->addStretch();
    auto* close = makeModalCloseButton(qtext("关闭"), this);
    close->setObjectName("reading.cuePicker.close");
    connect(close, &QAbstractButton::clicked, this, &ReadingCuePicker::cancel);
    header->addWidget(close);

    auto* list = new QScrollArea(this);
    list->setObjectName("reading.cuePicker.list");
    list->setWidgetResizable(true);
    list->setFrameShape(QFrame::NoFrame);
    // Keeps the scroll area itself out of the Tab order, so the keyboard goes straight to the
    // rows' buttons.
    list->setFocusPolicy(Qt::NoFocus);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rowsHost = new QWidget(list);
    rowsHost->setObjectName("reading.cuePicker.rows");
    auto* rows = new QVBoxLayout(rowsHost);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // "off" is not taken from the catalog, so it gets a row of its own at the top.
    addRow(rows, QStringLiteral("off"), qtext("reading.off"));
    for (const auto& cue : speech::ReadingCue::catalog())
        addRow(rows, QString::fromStdString(cue.id), qtext("reading.cue." + cue.id));
    // Keeps the rows packed at the top when they do not fill the list.
    rows->addStretch();
    list->setWidget(rowsHost);
    list_ = list;
    // The content: the list and, 8 pt below it, the message of a preview that could not play.
    auto* contentPart = new QWidget(this);
    auto* content = new QVBoxLayout(contentPart);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(8);
    content->addWidget(list, 1);
    error_ = label(QString(), 12, red(), this);
    error_->setObjectName("reading.cuePicker.error");
    error_->setWordWrap(true);
    content->addWidget(error_);

    auto* footerPart = new QWidget(this);
    auto* footer = new QHBoxLayout(footerPart);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(8);
    footer->addStretch();
    auto* cancelButton = makeModalActionButton(qtext("取消"), false, this);
    cancelButton->setObjectName("reading.cuePicker.cancel");
    connect(cancelButton, &QAbstractButton::clicked, this, &ReadingCuePicker::cancel);
    footer->addWidget(cancelButton);
    auto* ok = makeModalActionButton(qtext("确定"), true, this);
    ok->setObjectName("reading.cuePicker.confirm");
    connect(ok, &QAbstractButton::clicked, this, &ReadingCuePicker::confirm);
    footer->addWidget(ok);
    // The shared modal layout holds the three parts.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeStandardModalContent(headerPart, contentPart, footerPart, this));

    connect(&model_, &ReadingCuePickerModel::changed, this, &ReadingCuePicker::refresh);
    // Runs after all rows exist, because it walks the length labels that addRow() collected. The
    // refresh() that follows sets the first checked row, as the model has sent no signal yet.
    applyColors();
    refresh();
}

void ReadingCuePicker::applyColors() {
    // Remembers which appearance the colours belong to, for event() to compare. In the sheet
    // below, the dots of the object names are escaped because a plain dot has its own meaning in a
    // selector, and HexArgb keeps the low opacity that a plain colour name would lose.
    coloredAppearance_ = static_cast<int>(currentAppearance());
    // The list's sheet first: setting it polishes the rows again, which would undo their labels' colours.
    list_->setStyleSheet(QStringLiteral("QScrollArea#reading\\.cuePicker\\.list { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                        " QWidget#reading\\.cuePicker\\.rows { background: transparent; }")
                             .arg(withOpacity(primaryText(), 0.015).name(QColor::HexArgb),
                                  withOpacity(primaryText(), 0.08).name(QColor::HexArgb)));
    const auto recolor = [](QLabel* l, const QColor& colour) {
        QPalette colours = l->palette();
        colours.setColor(QPalette::WindowText, colour);
        l->setPalette(colours);
    };
    recolor(title_, primaryText());
    recolor(error_, red());
    for (QLabel* length : lengths_) recolor(length, secondaryText());
}

// A switch between light and dark while the picker is open recolours what is not painted afresh, once the
// new widget palette has reached every child (each row's labels take it after the picker does).
bool ReadingCuePicker::event(QEvent* event) {
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && list_ && error_ &&
        coloredAppearance_ != static_cast<int>(currentAppearance())) {
        // Recorded before the queued call runs, so further palette events of the same switch do
        // not queue it again. The call is tied to this widget and is dropped if the picker is
        // destroyed first.
        coloredAppearance_ = static_cast<int>(currentAppearance());
        QMetaObject::invokeMethod(this, [this] { applyColors(); }, Qt::QueuedConnection);
    }
    return QWidget::event(event);
}

// No preview outlives the picker, however it goes away.
ReadingCuePicker::~ReadingCuePicker() { model_.stopPreview(); }

// Builds one row: the choice, the length and, for a real sound, the preview button. The cue's ID
// is made the tail of the object names, and refresh() reads it back from there, so the prefixes
// must match in both places.
void ReadingCuePicker::addRow(QVBoxLayout* rows, const QString& id, const QString& title) {
    auto* row = new QWidget(rows->parentWidget());
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 0, 32, 0);
    line->setSpacing(12);
    row->setFixedHeight(32);
    const bool music = id != QLatin1String("off");
    auto* choose = new CueChoiceButton(title, music, row);
    choose->setObjectName("reading.cuePicker.select." + id);
    connect(choose, &QAbstractButton::clicked, this, [this, id] { model_.setSelectedID(id); });
    line->addWidget(choose, 1);
    const auto duration = model_.durations().find(id);
    auto* length = label(music && duration != model_.durations().end()
                             ? qformat("reading.durationSeconds", QLocale::system().toString(duration->second, 'f', 1))
                             : QStringLiteral("—"),
                         13, secondaryText(), row);
    length->setObjectName("reading.cuePicker.length." + id);
    // Kept because applyColors() must recolour these labels by hand.
    lengths_.push_back(length);
    // Digits of equal width, together with the fixed label width and right alignment, keep the
    // numbers in line from row to row.
    length->setFont(withMonospacedDigits(length->font()));
    length->setFixedWidth(62);
    length->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(length);
    if (music) {
        auto* play = new KitButton(ButtonStyle::icon, QString(), row);
        play->setSymbol("play.fill");
        play->setObjectName("reading.cuePicker.preview." + id);
        play->setFixedSize(26, 28);
        play->setAccessibleName(qformat("reading.previewCue", title));
        play->setFocusPolicy(Qt::StrongFocus);
        attachTooltip(play, qtext("voice.preview"), TooltipPlacement::bottom);
        connect(play, &QAbstractButton::clicked, this, [this, id] { model_.preview(id); });
        line->addWidget(play);
    } else {
        line->addSpacing(26);
    }
    rows->addWidget(row);
}

// Brings the buttons and the message in line with the model. The name
// "reading.cuePicker.select.off", for instance, yields "off", which is compared with the selected
// ID; buttons with other prefixes, such as close and confirm, are left alone. The playing cue's
// preview button is disabled, and with nothing playing they are all enabled.
void ReadingCuePicker::refresh() {
    for (auto* choose : findChildren<QAbstractButton*>()) {
        const QString name = choose->objectName();
        if (name.startsWith(QLatin1String("reading.cuePicker.select.")))
            choose->setChecked(name.mid(int(qstrlen("reading.cuePicker.select."))) == model_.selectedID());
        else if (name.startsWith(QLatin1String("reading.cuePicker.preview.")))
            choose->setEnabled(model_.playingID() != name.mid(int(qstrlen("reading.cuePicker.preview."))));
    }
    // The message stays through changes of the selected row, until another preview is started.
    error_->setVisible(model_.error().has_value());
    error_->setText(model_.error().value_or(QString()));
}

// Return is the default action and Escape the cancel action wherever the keyboard is inside the picker.
void ReadingCuePicker::keyPressEvent(QKeyEvent* event) {
    // A key gets here when the focused child has not handled it, since Qt passes unhandled key
    // events up to the parent.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return confirm();
    if (event->key() == Qt::Key_Escape) return cancel();
    QWidget::keyPressEvent(event);
}

void ReadingCuePicker::confirm() {
    // Saving comes first, because clearing the phase ends the condition under which the picker is
    // shown.
    model_.apply(*cues_);
    shell_.readingCuePickerPhase = std::nullopt;
}

void ReadingCuePicker::cancel() {
    // The pending choice lives only in the model, so leaving without apply() keeps the stored
    // sound.
    model_.stopPreview();
    shell_.readingCuePickerPhase = std::nullopt;
}

void registerReadingCuePicker(std::shared_ptr<platform::SettingsStore> settings) {
    registerRootLayer(RootLayerRow{
        19, "layer.readingCuePicker", 46, false,
        [](const AppShellState& shell) { return shell.isSettingsPresented() && shell.readingCuePickerPhase().has_value(); },
        [settings](AppShellState& shell, QWidget* parent) -> QWidget* {
            // The dismiss callback is stored in the overlay and may run late; the guarded pointer
            // makes it do nothing once the shell is gone.
            QPointer<AppShellState> guard(&shell);
            StandardModalOptions options;
            options.onDismiss = [guard] {
                if (guard) guard->readingCuePickerPhase = std::nullopt;
            };
            options.closePriority = 46;
            // The same 560 by 640 that the picker fixes for itself, so change both together.
            options.width = 560;
            options.maxHeight = 640;
            options.usesContentHeight = true;
            // Any phase other than "start" opens the picker for the end sound.
            const bool start = shell.readingCuePickerPhase().value_or("start") == "start";
            return new StandardModalOverlay(options, new ReadingCuePicker(shell, settings, start), parent);
        },
        [](const AppShellState& shell) { return shell.readingCuePickerPhase().value_or(""); }, nullptr, nullptr});
}

}  // namespace tessaril::ui
