#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/Theme.hpp"

namespace tessaril {
class AppShellState;
class SpeechInputService;
}

// The editor of the shown item's meaning ("modal.meaning"): a plain text field bound to the shell's draft, a
// clear button, the count of user-perceived characters against 256 (red with "已超过限制" above it, which also
// disables "item.meaning.save"), Cancel and Save. Save waits for the shell and closes only when the meaning
// was stored; Cancel and the close button drop the draft. The root view frames it in the standard modal.
// The microphone button dictates into the text at the caret (or over the selection): the dictation bar takes
// the footer's place until the text is inserted or the dictation is cancelled. Main thread only.
namespace tessaril::ui {

class ContinuousCornerFrame;
class VoiceInputControls;

// The number of grapheme clusters of a text.
int meaningCharacterCount(const QString& text);

// The buttons of the modal frame that holds the editor: the header's close button and the footer's action
// buttons. Left empty, the editor draws its own.
struct MeaningEditorFrameButtons {
    std::function<QAbstractButton*(const QString& accessibilityLabel, QWidget* parent)> close;
    std::function<QAbstractButton*(const QString& title, bool isPrimary, QWidget* parent)> action;
};

class MeaningEditorModal final : public QWidget {
    Q_OBJECT
public:
    MeaningEditorModal(AppShellState& shell, QWidget* parent = nullptr, MeaningEditorFrameButtons frame = {});
    QAbstractButton* closeButton() const { return close_; }  // test seam
    QAbstractButton* cancelButton() const { return cancel_; }  // test seam
    QPlainTextEdit* editor() const { return editor_; }  // test seam
    QAbstractButton* saveButton() const { return save_; }  // test seam
    QLabel* counter() const { return counter_; }  // test seam
    // "已超过限制", shown beside the count only while the draft is too long.
    QLabel* overLimitNote() const { return overLimit_; }  // test seam
    bool isSaving() const { return isSaving_; }  // test seam
    void save();
    void close();

    // Dictation.
    void startDictation();
    void stopDictation();
    void cancelDictation();
    void chooseDictationLanguage(const std::string& localeIdentifier);
    bool isVoiceActive() const { return isVoiceActive_; }  // test seam
    bool isConverting() const { return isConverting_; }  // test seam
    const std::optional<std::string>& voiceFeedback() const { return voiceFeedback_; }  // test seam
    const std::string& dictationLanguage() const { return localeIdentifier_; }  // test seam
    // Created on the first dictation; nullptr before.
    SpeechInputService* speech() const { return speech_; }  // test seam
    VoiceInputControls* dictationBar() const { return voiceBar_; }  // test seam

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void draftEdited();
    void sync();
    void applyColors();
    AppShellState& shell_;
    QLabel* title_ = nullptr;
    ContinuousCornerFrame* editorFrame_;
    QPlainTextEdit* editor_;
    QAbstractButton* clear_;
    QLabel* counter_;
    QLabel* overLimit_;
    QAbstractButton* close_;
    QAbstractButton* cancel_;
    QAbstractButton* save_;
    void startListening();
    void finishDictation(const std::string& result);
    void commitComposition();
    void syncDictation();

    QAbstractButton* voiceStart_;
    QWidget* footer_;
    VoiceInputControls* voiceBar_ = nullptr;
    SpeechInputService* speech_ = nullptr;
    std::string localeIdentifier_ = "zh-CN";
    int insertionStart_ = 0;
    int insertionEnd_ = 0;
    bool isVoiceActive_ = false;
    bool isConverting_ = false;
    std::optional<std::string> voiceFeedback_;
    bool isSaving_ = false;
    bool applyingDraft_ = false;
    ThemeAppearance coloredAppearance_ = currentAppearance();
};

}  // namespace tessaril::ui
