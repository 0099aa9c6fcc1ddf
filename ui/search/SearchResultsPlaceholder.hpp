#pragma once

#include <QWidget>

#include <functional>

#include "platform/Clock.hpp"
#include "ui/search/SearchPageState.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace tessaril {
class AppShellState;
}

// What the results list shows in place of results: the confirmation of a search prompt, the failure, the
// changed-text hint or the empty state, each a title with its symbol, a description and its buttons,
// centred. Every button calls the shell.
namespace tessaril::ui {

class SearchProgressLabel;

class SearchResultsPlaceholder final : public QWidget {
    Q_OBJECT
public:
    enum class Kind { confirmation, failure, changedText, empty };

    SearchResultsPlaceholder(AppShellState& shell, const platform::Clock& clock, QWidget* parent = nullptr);

    void showState(Kind kind, const SearchPageState& state);
    // The symbol beside the title.
    const QString& symbol() const { return iconName_; }
    SearchProgressLabel& progressLabel() const { return *progress_; }

private:
    QPushButton* addButton(const char* key, const char* objectName, std::function<void()> action);

    AppShellState& shell_;
    QLabel* icon_ = nullptr;
    QLabel* title_ = nullptr;
    SearchProgressLabel* progress_ = nullptr;
    QLabel* description_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    QHBoxLayout* buttonLayout_ = nullptr;
    QString iconName_;
};

}  // namespace tessaril::ui
