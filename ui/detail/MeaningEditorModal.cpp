/*
 * Builds the editor for an item's meaning and carries text between its field, the shell's draft
 * and the speech service. Each edit runs through `draftEdited` into the shell and then `sync`,
 * which derives the counter and the enabled state of the controls from the text and the flags
 * `isSaving_` and `isVoiceActive_`. Dictation goes from `startDictation` through `stopDictation`
 * to `finishDictation`, with `syncDictation` swapping footer and dictation bar at each change of
 * state. Code that changes one of those flags must call `sync` or `syncDictation` afterwards, or
 * the controls keep their old state.
 */
#include "ui/detail/MeaningEditorModal.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QTextBlock>
#include <QTextLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <QTimer>

#include "app/dictation/SpeechInputService.hpp"
#include "app/shell/AppShellState.hpp"
#include "ui/detail/DetailText.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/TypedText.hpp"
#include "ui/reading/VoiceInputControls.hpp"

namespace tessaril::ui {

// Counts the boundaries after position 0, so a base letter with a combining accent is one
// character though it holds two code units. "ab" has boundaries at 1 and 2 and gives 2; an empty
// text has none and gives 0.
int meaningCharacterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

MeaningEditorModal::MeaningEditorModal(AppShellState& shell, QWidget* parent, MeaningEditorFrameButtons frame)
    : QWidget(parent), shell_(shell) {
    setObjectName("modal.meaning");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 32);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(detailText("我的定义"), this);
    title->setFont(uiFont(19, QFont::DemiBold));
    header->addWidget(title, 1);
    // A supplied factory must return a button, since the result is connected and laid out without
    // a check.
    if (frame.close) {
        close_ = frame.close(detailText("关闭我的定义窗口"), this);
    } else {
        ChromeButton::Look look;
        look.symbol = "xmark";
        look.symbolSize = 12;
        look.side = 28;
        look.cornerRadius = 8;
        auto* own = new ChromeButton("item.meaning.close", look, this);
        own->setAccessibleName(detailText("关闭我的定义窗口"));
        close_ = own;
    }
    connect(close_, &QAbstractButton::clicked, this, &MeaningEditorModal::close);
    header->addWidget(close_);
    column->addLayout(header);
    column->addSpacing(20);

    // The field lies in a frame that gives it its fill, its continuous corners and the border over it.
    editorFrame_ = new ContinuousCornerFrame(6, this);
    editorFrame_->setObjectName("item.meaning.editorFrame");
    editorFrame_->setFixedHeight(154);
    // The colours are passed as functions, not values, so `applyColors` only has to ask the frame
    // for a repaint when the appearance changes.
    editorFrame_->setFill([] { return palette::themeChromeColor(); });
    editorFrame_->setBackdrop([] { return palette::themeChromeColor(); });
    editorFrame_->setBorder([] { return palette::withOpacity(palette::themeBorderColor(), 0.8); });
    auto* frameLayout = new QVBoxLayout(editorFrame_);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    editor_ = new QPlainTextEdit(editorFrame_);
    editor_->setObjectName("item.meaning.editor");
    editor_->setAccessibleName(detailText("我的定义"));
    editor_->setFrameShape(QFrame::NoFrame);
    frameLayout->addWidget(editor_);
    editor_->setFont(uiFont(14));
    // The text starts 8 points in from every side: the padding alone, without the document's own margin.
    editor_->document()->setDocumentMargin(0);
    // The draft is loaded before `textChanged` is connected, so filling the field does not write
    // the draft back to the shell.
    setTypedText(*editor_, QString::fromStdString(shell_.meaningDraft()));
    editor_->moveCursor(QTextCursor::End);
    connect(editor_, &QPlainTextEdit::textChanged, this, &MeaningEditorModal::draftEdited);
    column->addWidget(editorFrame_);
    column->addSpacing(6);

    auto* tools = new QHBoxLayout;
    tools->setSpacing(12);
    ChromeButton::Look micLook;
    micLook.symbol = "mic";
    micLook.symbolSize = 19;
    micLook.side = 36;
    auto* voiceStart = new ChromeButton("item.meaning.voice-start", micLook, this);
    voiceStart->setTooltipText(detailText("语音输入"));
    voiceStart_ = voiceStart;
    connect(voiceStart_, &QAbstractButton::clicked, this, &MeaningEditorModal::startDictation);
    tools->addWidget(voiceStart_);
    // "清空" here clears the draft; the Trash's "清空" empties it, and English needs two words for the two.
    auto* clear = new KitButton(ButtonStyle::hoverLink, detailText("item.meaning.clear"), this);
    clear->setObjectName("item.meaning.clear");
    clear->setLabelFont(uiFont(13));
    clear_ = clear;
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        // Text still being composed is not yet part of the document, so selecting the document
        // would miss it. Committing it first lets the removal below take it too.
        commitComposition();
        QTextCursor cursor(editor_->document());
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();  // one undoable step; the draft follows through textChanged
    });
    tools->addWidget(clear_);
    tools->addStretch(1);
    // The count, and 5 to its right the over-limit note while the draft is too long.
    auto* count = new QWidget(this);
    count->setObjectName("item.meaning.character-count");
    auto* countRow = new QHBoxLayout(count);
    countRow->setContentsMargins(0, 0, 0, 0);
    countRow->setSpacing(5);
    counter_ = new QLabel(count);
    counter_->setObjectName("item.meaning.character-count.value");
    // Digits of equal width keep the count from shifting sideways as it changes.
    counter_->setFont(withMonospacedDigits(uiFont(13)));
    countRow->addWidget(counter_);
    overLimit_ = new QLabel(count);
    overLimit_->setObjectName("item.meaning.character-count.over");
    overLimit_->setFont(uiFont(13));
    overLimit_->hide();
    countRow->addWidget(overLimit_);
    tools->addWidget(count);
    column->addLayout(tools);
    column->addSpacing(20);

    footer_ = new QWidget(this);
    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(12);
    footer->addStretch(1);
    // Holds `frame` by reference, so it may only be called while the constructor runs. It must not
    // be stored or handed to a connection.
    const auto actionButton = [this, &frame](const char* title, bool isPrimary) -> QAbstractButton* {
        if (frame.action) return frame.action(detailText(title), isPrimary, this);
        return new KitButton(isPrimary ? ButtonStyle::pagePrimary : ButtonStyle::secondary, detailText(title), this);
    };
    cancel_ = actionButton("取消", false);
    cancel_->setObjectName("item.meaning.cancel");
    connect(cancel_, &QAbstractButton::clicked, this, &MeaningEditorModal::close);
    footer->addWidget(cancel_);
    save_ = actionButton("保存", true);
    save_->setObjectName("item.meaning.save");
    connect(save_, &QAbstractButton::clicked, this, &MeaningEditorModal::save);
    footer->addWidget(save_);
    column->addWidget(footer_);
    // The dictation bar takes the footer's place while the user dictates. The service opens the microphone
    // only when a dictation starts.
    speech_ = new SpeechInputService(SpeechInputDependencies::installed(), this);
    voiceBar_ = new VoiceInputControls(*speech_, this);
    voiceBar_->hide();
    column->addWidget(voiceBar_);
    title_ = title;
    // Both calls end in `sync`, which touches the counter, the note and the buttons, and
    // `syncDictation` also needs the bar and the footer. They therefore come after all of these
    // exist.
    applyColors();
    syncDictation();

    // The draft follows the text field, never the other way round: the field takes the draft once, here, and
    // a draft changed elsewhere while it is shown (the discard as the editor closes) leaves the text as it is.
    sync();
}

// The style sheet holds the text colour as a fixed name, so it has to be built again for each
// appearance. The closing `sync` does the same for the counter's palette.
void MeaningEditorModal::applyColors() {
    editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; border: none; padding: 8px; }")
                               .arg(palette::primaryText().name()));
    editorFrame_->update();
    QPalette colors = title_->palette();
    colors.setColor(QPalette::WindowText, palette::primaryText());
    title_->setPalette(colors);
    sync();
}

// One theme change can arrive as both event types. Comparing with the appearance last coloured,
// and storing the new one before recolouring, makes the work run once per change and skips palette
// events that leave the appearance as it was.
bool MeaningEditorModal::event(QEvent* event) {
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) &&
        coloredAppearance_ != currentAppearance()) {
        coloredAppearance_ = currentAppearance();
        applyColors();
    }
    return QWidget::event(event);
}

void MeaningEditorModal::draftEdited() {
    // Stops a nested call, should storing the draft lead back to a change of the field's text.
    if (applyingDraft_) return;
    applyingDraft_ = true;
    shell_.setMeaningDraft(typedText(*editor_->document()).toStdString());
    applyingDraft_ = false;
    sync();
}

void MeaningEditorModal::sync() {
    const int count = meaningCharacterCount(typedText(*editor_->document()));
    // The limit itself is still allowed: at a limit of 256, a count of 256 can be saved and 257
    // cannot.
    const bool over = count > static_cast<int>(AppShellState::meaningCharacterLimit);
    counter_->setText(detailTemplate("common.countLimit", {std::to_string(count), std::to_string(AppShellState::meaningCharacterLimit)}));
    overLimit_->setText(detailText("已超过限制"));
    overLimit_->setVisible(over);
    QPalette colors = counter_->palette();
    colors.setColor(QPalette::WindowText, over ? palette::red() : palette::secondaryText());
    counter_->setPalette(colors);
    overLimit_->setPalette(colors);
    save_->setEnabled(!over && !isSaving_);
    cancel_->setEnabled(!isSaving_);
    editor_->setReadOnly(isSaving_);
    // Locking the field during dictation keeps the user from typing, so the selection remembered
    // in `startDictation` still marks the same text when the result arrives.
    editor_->setEnabled(!isVoiceActive_ && !isSaving_);
    clear_->setEnabled(!isVoiceActive_ && !isSaving_);
    voiceStart_->setEnabled(!isVoiceActive_ && !isSaving_);
}

// Replaces the bar's whole configuration each time, so a change of language, message or busy state
// needs no separate update. While converting, the progress text takes precedence over
// `voiceFeedback_`.
void MeaningEditorModal::syncDictation() {
    VoiceInputControls::Configuration c;
    c.localeIdentifier = localeIdentifier_;
    c.onSelectLocale = [this](const std::string& identifier) { chooseDictationLanguage(identifier); };
    c.onCancel = [this] { cancelDictation(); };
    c.onStop = [this] { stopDictation(); };
    if (isConverting_) {
        c.statusMessage = detailText("正在转换…").toStdString();
    } else {
        c.statusMessage = voiceFeedback_;
    }
    c.isBusy = isConverting_;
    c.cancelIdentifier = "item.meaning.voice-cancel";
    c.stopIdentifier = "item.meaning.voice-stop";
    c.extraIdentifier = "voice.input.action";
    c.containerIdentifier = "item.meaning.voice-controls";
    voiceBar_->setConfiguration(std::move(c));
    voiceBar_->setVisible(isVoiceActive_);
    footer_->setVisible(!isVoiceActive_);
    sync();
}

void MeaningEditorModal::startListening() { speech_->start(localeIdentifier_, {}); }

void MeaningEditorModal::startDictation() {
    if (isVoiceActive_ || isSaving_) return;
    const QTextCursor cursor = editor_->textCursor();
    // With a bare caret both ends are equal and the result is inserted there; with characters 3 to
    // 5 selected, the result replaces that range.
    insertionStart_ = cursor.selectionStart();
    insertionEnd_ = cursor.selectionEnd();
    voiceFeedback_.reset();
    isConverting_ = false;
    isVoiceActive_ = true;
    syncDictation();
    startListening();
}

void MeaningEditorModal::chooseDictationLanguage(const std::string& localeIdentifier) {
    // The language can change only before any text is recognised. After that, a restart would
    // throw away what the user has said.
    if (!speech_->transcript().empty() || speech_->isFinalizing()) return;
    speech_->cancel();
    localeIdentifier_ = localeIdentifier;
    syncDictation();
    startListening();
}

// Also runs when no dictation is active, as `close` calls it each time. The field's text is left
// alone.
void MeaningEditorModal::cancelDictation() {
    speech_->cancel();
    isConverting_ = false;
    voiceFeedback_.reset();
    isVoiceActive_ = false;
    syncDictation();
}

void MeaningEditorModal::stopDictation() {
    if (isConverting_ || !isVoiceActive_) return;
    isConverting_ = true;
    voiceFeedback_.reset();
    syncDictation();
    // The service may answer after the modal is gone, so the callbacks hold a guarded pointer and
    // test it before use.
    QPointer<MeaningEditorModal> self(this);
    const auto convert = [self] {
        if (!self) return;
        if (self->speech_->isListening()) {
            self->speech_->finishListening([self](std::string text) {
                if (self) self->finishDictation(QString::fromStdString(text).trimmed().toStdString());
            });
            return;
        }
        // Recognition is no longer running here, so the transcript gathered so far is the result.
        // It is copied before the teardown so that it does not depend on what the teardown leaves
        // behind.
        const std::string current = self->speech_->transcript();
        self->speech_->tearDownRecognition();
        // The modal is the timer's context object, so Qt drops the call if the modal is destroyed
        // first, and the lambda needs no test of `self`.
        QTimer::singleShot(1000, self, [self, current] { self->finishDictation(current); });
    };
    // A start still in progress completes first.
    if (!speech_->isListening() && !speech_->errorMessage()) {
        speech_->whenStarted(convert);
    } else {
        convert();
    }
}

void MeaningEditorModal::finishDictation(const std::string& result) {
    if (!isVoiceActive_) return;  // cancelled meanwhile
    isConverting_ = false;
    const std::string& inserted = result;
    // `isVoiceActive_` stays true on this path, so the bar remains in the footer's place with the
    // message until the user cancels.
    if (inserted.empty()) {
        voiceFeedback_ = detailText("未识别到文字，请取消后重试").toStdString();
        syncDictation();
        return;
    }
    isVoiceActive_ = false;
    syncDictation();
    commitComposition();
    // The recognised text replaces the remembered selection; the caret ends after it.
    QTextCursor cursor(editor_->document());
    // `characterCount` includes the final paragraph separator: "ab" counts 3, so its last caret
    // position is 2. Qt refuses a position beyond the end, hence the clamping: a remembered 10 to
    // 12 in a text of length 8 becomes 8 to 8, and the result is appended.
    const int length = editor_->document()->characterCount() - 1;
    cursor.setPosition(std::min(insertionStart_, length));
    cursor.setPosition(std::min(insertionEnd_, length), QTextCursor::KeepAnchor);
    // The insertion fires `textChanged`, so the draft and the counter follow through
    // `draftEdited`.
    cursor.insertText(QString::fromStdString(inserted));
    editor_->setTextCursor(cursor);
}

// An input-method composition still in progress becomes text of its own before the recognised text goes in.
void MeaningEditorModal::commitComposition() {
    // Composed text lives in the layout of the caret's block, outside the document's own text. The
    // event sent below carries it as commit string with an empty preedit, which inserts it and
    // clears the composition in one go.
    const QTextLayout* layout = editor_->textCursor().block().layout();
    const QString composing = layout ? layout->preeditAreaText() : QString();
    if (composing.isEmpty()) return;
    QInputMethodEvent commit;
    commit.setCommitString(composing);
    QCoreApplication::sendEvent(editor_, &commit);
    // The input method forgets the composition it has just handed over.
    QGuiApplication::inputMethod()->reset();
}

void MeaningEditorModal::hideEvent(QHideEvent* event) {
    // Recognition never outlives the modal.
    if (isVoiceActive_ || speech_->isListening()) cancelDictation();
    QWidget::hideEvent(event);
}

void MeaningEditorModal::save() {
    // Return reaches this method without a click, so the button's enabled state is checked here to
    // keep the length limit in force.
    if (isSaving_ || !save_->isEnabled()) return;
    isSaving_ = true;
    sync();
    QPointer<MeaningEditorModal> self(this);
    // Copied apart from `self` so that a successful save still discards the draft when the modal
    // has been destroyed meanwhile. The shell must outlive the callback.
    AppShellState* shell = &shell_;
    shell_.saveMeaning([self, shell](bool saved) {
        if (self) {
            // Unlocks the editor on failure as well, leaving the text there for another attempt.
            self->isSaving_ = false;
            self->sync();
        }
        if (saved) shell->discardMeaningDraft();
    });
}

// Hides the non-virtual `QWidget::close`, so a call through a `QWidget` pointer would not discard
// the draft. It does not hide the widget itself.
void MeaningEditorModal::close() {
    cancelDictation();
    shell_.discardMeaningDraft();
}

void MeaningEditorModal::keyPressEvent(QKeyEvent* event) {
    // Cancel is disabled while saving, so Escape does nothing then. During dictation it is merely
    // hidden with the footer and still enabled, so Escape ends the dictation and drops the draft.
    if (event->key() == Qt::Key_Escape && cancel_->isEnabled()) {
        close();
        return;
    }
    // While the field has focus, Return belongs to the text as a line break.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !editor_->hasFocus()) {
        save();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tessaril::ui
