/*
 * Builds the reading settings as a scrolling column: an optional voices section, then a card for
 * the start phase and one for the end. A phrase picked in a menu or typed in the editor goes to
 * the shared ReadingCueSettings, whose valueChanged signal runs refresh(), which rewrites the
 * buttons of both cards. The sound button asks the shell to open the picker instead, and that
 * choice comes back by the same signal. The voice factory is read once, in the constructor, so it
 * has to be set before the pane is made.
 */
#include "ui/reading/ReadingSettingsPane.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "ui/reading/ReadingCueSettings.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/TintedPanel.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/settings/SettingsOverlay.hpp"

namespace tessaril::ui {

using namespace palette;
using speech::ReadingCuePhase;

namespace {

// The language is looked up on each call, so a label built in the constructor keeps the language
// of that moment.
QString qtext(const std::string& key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QLabel* label(const QString& text, double size, const QColor& colour, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(text, parent);
    l->setFont(uiFont(size, weight));
    QPalette colours = l->palette();
    colours.setColor(QPalette::WindowText, colour);
    l->setPalette(colours);
    return l;
}

const char* phaseName(ReadingCuePhase phase) { return phase == ReadingCuePhase::start ? "start" : "end"; }

// An id that the lookup does not find, "off" among them, is shown as off.
QString soundTitle(const speech::ReadingCueSelection& selection) {
    const auto* cue = speech::ReadingCue::lookup(selection.musicID);
    return cue ? qtext("reading.cue." + cue->id) : qtext("reading.off");
}

// The face of the sound button and the phrase menu: the value on one line, elided in the middle and
// aligned trailing, 6 pt before a 9-pt chevron; at most 250 pt wide, in the primary colour, dimmed to 65 % while
// pressed. Its tooltip (below) is the whole value.
class ValueButton : public QToolButton {
public:
    explicit ValueButton(QWidget* parent) : QToolButton(parent) {
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        setAutoRaise(true);
        setMaximumWidth(kMaxWidth);
        setMinimumHeight(28);
        setFont(uiFont(13));
        setCursor(Qt::PointingHandCursor);
        setStyleSheet("QToolButton::menu-indicator { image: none; }");
    }
    // Painting and width both come from value_. The size hint depends on it too, so the layout has
    // to be told with updateGeometry().
    void setValue(const QString& value) {
        value_ = value;
        setText(value);
        attachTooltip(this, value, TooltipPlacement::bottom);
        updateGeometry();
        update();
    }
    const QString& value() const { return value_; }
    // A value 100 px wide asks for 100 + 2 + 6 + 9 = 117 px, which leaves 102 px for the text,
    // enough to avoid eliding. A value of 300 px would need 317, is capped at 250 and gets elided
    // into 235.
    QSize sizeHint() const override {
        const int textWidth = fontMetrics().horizontalAdvance(value_);
        return {std::min(kMaxWidth, textWidth + 2 + kGap + kChevron), std::max(28, fontMetrics().height())};
    }
    QSize minimumSizeHint() const override { return {kGap + kChevron + fontMetrics().horizontalAdvance(QStringLiteral("…")), 28}; }

protected:
    // The base class is not called, so the style draws neither frame nor text here. At a width of
    // 250 the chevron takes 241 to 250 and the text 0 to 235.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isDown()) painter.setOpacity(0.65);  // as the voice menu's label dims while pressed
        const QRectF chevron(width() - kChevron, 0, kChevron, height());
        Symbols::paint(painter, chevron, "chevron.down", kChevron, primaryText(), 4);
        // Below 15 px of width the subtraction would go negative, so the text area stops at zero.
        const QRectF value(0, 0, std::max(0.0, chevron.left() - kGap), height());
        painter.setFont(font());
        painter.setPen(primaryText());
        painter.drawText(value, Qt::AlignVCenter | Qt::AlignRight,
                         fontMetrics().elidedText(value_, Qt::ElideMiddle, int(value.width())));
    }

private:
    static constexpr int kMaxWidth = 250;
    static constexpr int kGap = 6;
    static constexpr int kChevron = 9;
    QString value_;
};

// Escape while the custom-text editor has the keyboard closes the editor, before the window's Escape (which
// closes the settings) sees it.
class EscapeCloses final : public QObject {
public:
    EscapeCloses(std::function<void()> close, QObject* parent) : QObject(parent), close_(std::move(close)) {}

protected:
    // Qt sends ShortcutOverride before it tries shortcuts. Accepting it makes Escape arrive as an
    // ordinary KeyPress, and only that second event closes the editor, so close_ does not run for
    // both. Escape with a modifier and all other keys pass through untouched.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier) return false;
        event->accept();
        if (event->type() == QEvent::KeyPress) close_();
        return true;
    }

private:
    std::function<void()> close_;
};

}  // namespace

// One phase's card: the sound row and the phrase row with its menu or its custom-text editor.
struct ReadingSettingsPane::PhaseRow {
    // The pointers in this struct own nothing: the widgets belong to their Qt parents inside the
    // card.
    ReadingCuePhase phase;
    ValueButton* sound = nullptr;
    // Shares its place in the row with `editor`: whichever code shows one hides the other.
    ValueButton* phrase = nullptr;
    QWidget* editor = nullptr;
    QLineEdit* field = nullptr;
    QAbstractButton* save = nullptr;
    QLabel* counter = nullptr;
};

// The static is created on first use and stays empty until setVoiceSection() fills it. The
// constructor tests for that and leaves the section out.
ReadingSettingsPane::VoiceSectionFactory& ReadingSettingsPane::voiceSectionFactory() {
    static VoiceSectionFactory factory;
    return factory;
}

void ReadingSettingsPane::setVoiceSection(VoiceSectionFactory factory) { voiceSectionFactory() = std::move(factory); }


ReadingSettingsPane::ReadingSettingsPane(AppShellState& shell, std::shared_ptr<platform::SettingsStore> settings, QWidget* parent)
    : QWidget(parent), shell_(shell), cues_(ReadingCueSettings::forStore(settings)) {
    setObjectName("settings.pane.reading");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* heading = new QHBoxLayout;
    heading->setContentsMargins(28, 28, 28, 22);
    heading->addWidget(label(qtext("reading.settings"), 22, primaryText(), this, QFont::DemiBold));
    outer->addLayout(heading);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 0, 28, 28);
    column->setSpacing(22);
    // Qt expects the content's layout to be in place before setWidget(). The sections can still be
    // added to that layout afterwards.
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    // Builds one phase's card, appends it to the column and returns its row. The lambda captures
    // by reference because it runs only inside this constructor; the slots it connects outlive the
    // call and capture by value.
    const auto makePhase = [&](ReadingCuePhase phase) {
        auto row = std::make_unique<PhaseRow>();
        row->phase = phase;
        // For the start phase this gives "reading.start", and so object names such as
        // "reading.start.music" and "reading.start.phraseMenu".
        const QString prefix = QStringLiteral("reading.%1").arg(phaseName(phase));
        auto* section = new QVBoxLayout;
        section->setSpacing(10);
        section->addWidget(label(qtext(phase == ReadingCuePhase::start ? "reading.start" : "reading.end"), 16, primaryText(),
                                 content, QFont::DemiBold));
        auto* card = new TintedPanel(10, 0.045, content);
        auto* rows = new QVBoxLayout(card);
        rows->setContentsMargins(20, 8, 20, 8);
        rows->setSpacing(0);
        auto* soundRow = new QHBoxLayout;
        soundRow->setContentsMargins(0, 8, 0, 8);
        soundRow->setSpacing(16);
        soundRow->addWidget(label(qtext("reading.sound"), 13, primaryText(), card));
        soundRow->addSpacerItem(new QSpacerItem(12, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
        row->sound = new ValueButton(card);
        row->sound->setObjectName(prefix + ".music");
        // Only tells the shell which phase is meant; nothing is stored by this click.
        connect(row->sound, &QAbstractButton::clicked, this, [this, phase] { shell_.presentReadingCuePicker(phase); });
        soundRow->addWidget(row->sound);
        rows->addLayout(soundRow);
        auto* divider = new QFrame(card);
        divider->setFrameShape(QFrame::HLine);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(themeBorderColor().name(QColor::HexArgb)));
        rows->addWidget(divider);

        auto* phraseRow = new QHBoxLayout;
        phraseRow->setContentsMargins(0, 8, 0, 8);
        phraseRow->setSpacing(16);
        phraseRow->addWidget(label(qtext(phase == ReadingCuePhase::start ? "reading.startPhrase" : "reading.endPhrase"), 13,
                                   primaryText(), card));
        phraseRow->addSpacerItem(new QSpacerItem(4, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
        row->phrase = new ValueButton(card);
        row->phrase->setObjectName(prefix + ".phrase");
        row->phrase->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(row->phrase);
        menu->setObjectName(prefix + ".phraseMenu");
        // Moving the unique_ptr into start_ or end_ does not move the PhaseRow itself, so the
        // slots can keep this plain pointer while the pane holds the row.
        PhaseRow* raw = row.get();
        // Leaves the button alone: its new text arrives through valueChanged and refresh().
        const auto choose = [this, phase](const std::string& id) {
            cues_->setPhraseID(id, phase);
        };
        menu->addAction(qtext("reading.off"), this, [choose] { choose("off"); });
        // The list is asked for by phase, so the two menus may differ. Each action copies its id,
        // since the loop's reference ends with the iteration.
        for (const auto& id : speech::cuePhraseIDs(phase))
            menu->addAction(qtext("reading.phrase." + id), this, [choose, id] { choose(id); });
        menu->addSeparator();
        // Opens with the stored custom text even when a predefined phrase or "off" is selected,
        // because setPhraseID() leaves customText in place. The selection does not change until
        // the text is accepted.
        menu->addAction(qtext("reading.custom"), this, [this, raw, phase] {
            raw->field->setText(QString::fromStdString(cues_->selection(phase).customText));
            raw->phrase->hide();
            raw->editor->show();
            raw->field->setFocus();
        });
        row->phrase->setMenu(menu);
        phraseRow->addWidget(row->phrase);

        // The custom-text editor: the field, save and cancel, and the counter of 60 units.
        row->editor = new QWidget(card);
        auto* editorColumn = new QVBoxLayout(row->editor);
        editorColumn->setContentsMargins(0, 0, 0, 0);
        editorColumn->setSpacing(2);
        auto* editorRow = new QHBoxLayout;
        editorRow->setSpacing(8);
        row->field = new QLineEdit(row->editor);
        row->field->setObjectName(prefix + ".custom");
        row->field->setPlaceholderText(qtext("reading.custom"));
        row->field->setMinimumWidth(220);
        editorRow->addWidget(row->field);
        // These buttons show a symbol without text, so the localized words serve as both the
        // accessible name and the tooltip.
        const auto editorButton = [&](const char* name, const char* symbol, const char* key) {
            auto* button = new KitButton(ButtonStyle::icon, QString(), row->editor);
            button->setObjectName(prefix + name);
            button->setSymbol(symbol);
            button->setFixedSize(22, 24);
            button->setAccessibleName(qtext(key));
            attachTooltip(button, qtext(key), TooltipPlacement::bottom);
            return button;
        };
        auto* save = editorButton(".save", "checkmark", "reading.save");
        row->save = save;
        auto* cancel = editorButton(".cancel", "xmark", "reading.cancel");
        editorRow->addWidget(save);
        editorRow->addWidget(cancel);
        editorColumn->addLayout(editorRow);
        row->counter = label(QString(), 11, secondaryText(), row->editor);
        row->counter->setObjectName(prefix + ".counter");
        row->counter->setAlignment(Qt::AlignRight);
        editorColumn->addWidget(row->counter);
        row->editor->hide();
        phraseRow->addWidget(row->editor);
        rows->addLayout(phraseRow);
        // Save is enabled by the same validation that setCustomPhrase() applies, not by comparing
        // the counter with 60, so the button and the setter agree on what passes.
        const auto updateCounter = [raw] {
            const std::string draft = raw->field->text().toStdString();
            raw->counter->setText(QString::fromStdString(L10n::fillPlaceholders(
                L10n::localizedString("common.countLimit", L10n::currentLanguageCode()),
                {std::to_string(speech::phraseWeightedLength(draft)), "60"})));
            raw->save->setEnabled(speech::validatedCustomPhrase(draft).has_value());
        };
        connect(row->field, &QLineEdit::textChanged, this, updateCounter);
        // setText() emits textChanged only when the text differs, so opening the editor with an
        // empty stored text would not fill the counter. This call gives it and Save their first
        // state.
        updateCounter();
        // Return reaches this even while Save is disabled. A rejected phrase leaves the editor
        // open with the draft intact. On success refresh() has already run inside
        // setCustomPhrase(), so the button reappears with the new phrase.
        const auto accept = [this, raw, phase] {
            if (!cues_->setCustomPhrase(raw->field->text().toStdString(), phase)) return;
            raw->editor->hide();
            raw->phrase->show();
        };
        // The abandoned draft stays in the hidden field, and the next opening replaces it with the
        // stored text.
        const auto close = [raw] {
            raw->editor->hide();
            raw->phrase->show();
        };
        connect(save, &QAbstractButton::clicked, this, accept);
        connect(row->field, &QLineEdit::returnPressed, this, accept);
        connect(cancel, &QAbstractButton::clicked, this, close);
        auto* escape = new EscapeCloses(close, row->editor);
        // Key events go to the widget that has the focus, so the field and both buttons each get
        // the filter.
        for (QObject* part : {static_cast<QObject*>(row->field), static_cast<QObject*>(save), static_cast<QObject*>(cancel)})
            part->installEventFilter(escape);
        section->addWidget(card);
        column->addLayout(section);
        return row;
    };
    // The voices section comes first when the app has a voice manager.
    if (const auto& makeVoices = voiceSectionFactory()) column->addWidget(makeVoices(content));
    // Each call appends to the column, so the order here is the order on screen.
    start_ = makePhase(ReadingCuePhase::start);
    end_ = makePhase(ReadingCuePhase::end);
    column->addStretch();
    // The picker changes the same object: its choice shows here at once.
    connect(cues_.get(), &ReadingCueSettings::valueChanged, this, &ReadingSettingsPane::refresh);
    // The signal reports later changes only, so the first values are filled in here. Both rows
    // must exist by now, because refresh() dereferences them.
    refresh();
}

// Defined here because destroying the unique_ptr members needs the complete PhaseRow, which the
// header only declares.
ReadingSettingsPane::~ReadingSettingsPane() = default;

// Rewrites both phases whichever one changed. An open editor is not touched, so a draft survives a
// choice made in the picker.
void ReadingSettingsPane::refresh() {
    for (PhaseRow* row : {start_.get(), end_.get()}) {
        const auto& selection = cues_->selection(row->phase);
        row->sound->setValue(soundTitle(selection));
        // No phrase text means that nothing is spoken, and the button then reads as off.
        const auto phrase = speech::cuePhraseText(row->phase, selection.phraseID, selection.customText);
        row->phrase->setValue(phrase ? QString::fromStdString(*phrase) : qtext("reading.off"));
    }
}

void registerReadingSettings(std::shared_ptr<platform::SettingsStore> settings) {
    // The lambda holds its own shared_ptr, so the store lives as long as the registration does.
    // The returned pane belongs to its parent widget.
    registerSettingsPane(TessarilSettingsSection::reading, [settings](AppShellState& shell, QWidget* parent) -> QWidget* {
        return new ReadingSettingsPane(shell, settings, parent);
    });
    registerReadingCuePicker(settings);
}

}  // namespace tessaril::ui
