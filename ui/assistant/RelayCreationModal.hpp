#pragma once

#include <QWidget>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace tessaril {
class AppShellState;
class AppShellAssistantTools;
}

// The dialog that creates an AI relay without an assistant ("relay.create.modal"): name, goal and
// optional requirements; Create runs the shell's relay creation, which opens the new relay or leaves
// the dialog open with the store's message in red. The whole dialog is locked while a creation runs.
namespace tessaril::ui {

class RelayCreationModal final : public QWidget {
    Q_OBJECT
public:
    RelayCreationModal(AppShellState& shell, AppShellAssistantTools& tools, QWidget* parent = nullptr);

    // Cancel, the close button and Escape: closes unless a creation runs.
    void cancel();
    // Create and Return: only while Create is enabled.
    void submit();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    AppShellState& shell_;
    AppShellAssistantTools& tools_;
    QWidget* content_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* goal_ = nullptr;
    QPlainTextEdit* requirements_ = nullptr;
    QLabel* error_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* create_ = nullptr;
};

// Registers the dialog's root layer (shown while isRelayCreationPresented holds).
void registerRelayCreationDialog(AppShellAssistantTools& tools);

}  // namespace tessaril::ui
