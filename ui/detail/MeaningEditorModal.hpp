#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>

#include "ui/kit/Theme.hpp"

namespace tessaril {
class AppShellState;
}

// The editor of the shown item's meaning ("modal.meaning"): a plain text field bound to the shell's draft, a
// clear button, the count of user-perceived characters against 256 (red with "已超过限制" above it, which also
// disables "item.meaning.save"), Cancel and Save. Save waits for the shell and closes only when the meaning
// was stored; Cancel and the close button drop the draft. The root view frames it in the standard modal.
// Dictation comes with voice input. Main thread only.
namespace tessaril::ui {

// The number of grapheme clusters of a text.
int meaningCharacterCount(const QString& text);

class MeaningEditorModal final : public QWidget {
    Q_OBJECT
public:
    MeaningEditorModal(AppShellState& shell, QWidget* parent = nullptr);
    QPlainTextEdit* editor() const { return editor_; }
    QAbstractButton* saveButton() const { return save_; }
    QLabel* counter() const { return counter_; }
    bool isSaving() const { return isSaving_; }
    void save();
    void close();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void draftEdited();
    void sync();
    void applyColors();
    AppShellState& shell_;
    QLabel* title_ = nullptr;
    QPlainTextEdit* editor_;
    QAbstractButton* clear_;
    QLabel* counter_;
    QAbstractButton* cancel_;
    QAbstractButton* save_;
    bool isSaving_ = false;
    bool applyingDraft_ = false;
    ThemeAppearance coloredAppearance_ = currentAppearance();
};

}  // namespace tessaril::ui
