#pragma once

#include <QWidget>

#include "platform/Clock.hpp"
#include "ui/search/SearchPageState.hpp"
#include "ui/search/SearchResultsListView.hpp"

class QLabel;

namespace tessaril {
class AppShellState;
}

// The search results page ("page.search"): the header line with the result count and the mode notice, and
// below it the results list, which shows the results or one of the states in their place. It renders the
// shell's published search state. `source` replaces the reading of that state (the tour's and the tests'
// scripted pages).
namespace tessaril::ui {

class SearchProgressLabel;

class SearchResultsPageView final : public QWidget {
    Q_OBJECT
public:
    using Placeholder = SearchResultsListView::Placeholder;

    SearchResultsPageView(AppShellState& shell, const platform::Clock& clock = platform::systemClock(),
                          std::function<SearchPageState()> source = {}, QWidget* parent = nullptr);
    ~SearchResultsPageView() override;

    // Reads the state again and shows it (also queued after every published change).
    void refresh();
    // What the list area shows, as the list chose it.
    Placeholder placeholder() const;  // test seam
    // The symbol beside the placeholder's title.
    const QString& placeholderSymbol() const;  // test seam
    SearchResultsListView& list() const { return *list_; }
    SearchProgressLabel& progressLabel() const;  // test seam

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void render(const SearchPageState& state);

    AppShellState& shell_;
    const platform::Clock& clock_;
    std::function<SearchPageState()> source_;
    bool refreshQueued_ = false;
    QWidget* header_ = nullptr;
    QLabel* countLabel_ = nullptr;
    QLabel* modeNoticeLabel_ = nullptr;
    SearchResultsListView* list_ = nullptr;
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
