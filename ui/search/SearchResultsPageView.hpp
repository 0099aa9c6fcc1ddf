#pragma once

#include <QWidget>

#include "platform/Clock.hpp"
#include "ui/search/SearchPageState.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;
class QHBoxLayout;

namespace tessaril {
class AppShellState;
}

// The search results page ("page.search"): the header line with the result count and the mode notice, and
// below it the results list or, in its place, the confirmation of a search prompt, the failure, the
// changed-text hint or the empty state. It renders the shell's published search state and calls the shell
// for every action. `source` replaces the reading of that state (the tour's and the tests' scripted pages).
namespace tessaril::ui {

class SearchProgressLabel;
class SearchResultsListView;

class SearchResultsPageView final : public QWidget {
    Q_OBJECT
public:
    enum class Placeholder { none, confirmation, failure, changedText, empty };

    SearchResultsPageView(AppShellState& shell, const platform::Clock& clock = platform::systemClock(),
                          std::function<SearchPageState()> source = {}, QWidget* parent = nullptr);
    ~SearchResultsPageView() override;

    // Reads the state again and shows it (also queued after every published change).
    void refresh();
    Placeholder placeholder() const { return placeholder_; }  // test seam
    // The symbol beside the placeholder's title.
    const QString& placeholderSymbol() const { return iconName_; }  // test seam
    SearchResultsListView& list() const { return *list_; }
    SearchProgressLabel& progressLabel() const { return *progress_; }  // test seam

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void render(const SearchPageState& state);
    void showPlaceholder(Placeholder kind, const SearchPageState& state);
    QPushButton* addButton(const char* key, const char* objectName, std::function<void()> action);

    AppShellState& shell_;
    const platform::Clock& clock_;
    std::function<SearchPageState()> source_;
    bool refreshQueued_ = false;
    Placeholder placeholder_ = Placeholder::none;
    QWidget* header_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QLabel* modeNoticeLabel_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QWidget* placeholderView_ = nullptr;
    QLabel* placeholderIcon_ = nullptr;
    QLabel* placeholderTitle_ = nullptr;
    SearchProgressLabel* progress_ = nullptr;
    QLabel* placeholderDescription_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    QHBoxLayout* buttonLayout_ = nullptr;
    SearchResultsListView* list_ = nullptr;
    QString iconName_;
};

// The top bar's title of the search page.
class SearchPageActionsView final : public QWidget {
    Q_OBJECT
public:
    explicit SearchPageActionsView(QWidget* parent = nullptr);
};

// Registers the page and its top-bar actions with the window's page slots.
void registerSearchPage();
// Wires the list's preview and Open With hooks to the shell's preview window and the desktop's applications.
void connectSearchResultOperations(AppShellState& shell, SearchResultsListView& list);

}  // namespace tessaril::ui
