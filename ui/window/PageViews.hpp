#pragma once

#include <QWidget>

#include <functional>

#include "app/shell/PageRegistry.hpp"
#include "ui/window/PageStateStore.hpp"

namespace tessaril {
class AppShellState;
}

// Where the pages of the main window plug in. Each page's issue registers the factory of its content (and
// of its top-bar actions) before the window is made; a page without a factory shows its title and an empty
// state. The Files and Links pages are told whether they are the page on screen (PageActivity); the main
// area keeps them mounted while they are retained. The detail area (note editor, item detail) plugs in the
// same way. Main thread only.
namespace tessaril::ui {

// Implemented by page views that want to know whether they are on screen.
class PageActivity {
public:
    virtual ~PageActivity() = default;
    virtual void setPageActive(bool active) = 0;
};

// `states` is the main area's store of the page states that outlive the page views.
using PageFactory = std::function<QWidget*(PageStateStore& states, AppShellState& shell, QWidget* parent)>;
// The top-bar actions of a page; `searchExpanded` is the global search field's state (Links and Files).
using PageActionsFactory =
    std::function<QWidget*(PageStateStore& states, AppShellState& shell, bool searchExpanded, QWidget* parent)>;
// The detail area for the open note or item (its id).
using DetailFactory = std::function<QWidget*(AppShellState& shell, const std::string& itemID, bool isNote, QWidget* parent)>;

void registerPageView(AppPageID page, PageFactory factory);
void registerPageActions(AppPageID page, PageActionsFactory factory);
void registerDetailView(DetailFactory factory);

// The page's view: the registered one, else the placeholder (its title and an empty state).
QWidget* makePageView(AppPageID page, PageStateStore& states, AppShellState& shell, QWidget* parent);
// The page's top-bar actions, or nullptr when it has none.
QWidget* makePageActions(AppPageID page, PageStateStore& states, AppShellState& shell, bool searchExpanded,
                         QWidget* parent);
// The detail view, or nullptr when no detail view is registered.
QWidget* makeDetailView(AppShellState& shell, const std::string& itemID, bool isNote, QWidget* parent);

// A page that is not built yet: its title, large, and a line saying there is nothing here yet.
class PagePlaceholderView : public QWidget {
    Q_OBJECT
public:
    PagePlaceholderView(AppPageID page, QWidget* parent);
    AppPageID page() const { return page_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppPageID page_;
};

}  // namespace tessaril::ui
