// The Files page's choices live in the main area's page states: leaving the page for another one and coming
// back shows the same view mode and sort, in the state and in the page's controls.

#include "tests/app-window/AppWindowFixture.hpp"
#include "ui/files/BrowserMenuControls.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/files/FilesPageValues.hpp"
#include "ui/window/AppShellView.hpp"
#include "ui/window/MainAreaView.hpp"

namespace tessaril::test {
namespace {

using ui::browser::FilesViewMode;
using ui::files::FilesGalleryView;
using ui::files::FilesPageState;

class PageStates : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override { return {{"report-q3.pdf"}, {"notes.md"}}; }
    std::string language() const override { return "en-US"; }
    ui::MainAreaView& mainArea() const { return *window->findChild<ui::AppShellView*>()->mainArea(); }
    FilesPageState& filesState() const {
        // The reference leads into the main area's store, so a setter called on it changes the
        // stored choice and not a copy.
        return mainArea().pageStateStore().state<FilesPageState>(AppPageID::files);
    }
    // Null while the main area has no Files view. The test asks for it again after each visit, so
    // its checks hold whether the widget was kept or made anew.
    FilesGalleryView* filesView() const { return qobject_cast<FilesGalleryView*>(mainArea().pageView(AppPageID::files)); }
};

TEST_F(PageStates, FilesKeepsItsViewModeAndSortAcrossAVisitToLinks) {
    shell->showPage(AppPageID::files);
    settle();
    ASSERT_TRUE(filesView());
    struct Choice {
        FilesViewMode mode;
        FileBrowserSortField field;
        BrowserSortDirection direction;
    };
    // The two rounds differ in all three values: whatever the defaults are, each value departs
    // from its default in at least one round, and the second round cannot pass on what the first
    // left behind.
    for (const Choice choice : {Choice{FilesViewMode::list, FileBrowserSortField::name, BrowserSortDirection::ascending},
                                Choice{FilesViewMode::grid, FileBrowserSortField::size, BrowserSortDirection::descending}}) {
        SCOPED_TRACE(static_cast<int>(choice.field));
        filesState().setViewMode(choice.mode);
        filesState().setSortField(choice.field);
        filesState().setSortDirection(choice.direction);
        settle();
        key(Qt::Key_1, Qt::ControlModifier);  // Links
        settle();
        // Proves that the window really left Files; if Ctrl+1 did nothing, the choices would
        // survive without any visit.
        ASSERT_TRUE(mainArea().pageView(AppPageID::links));
        ASSERT_TRUE(mainArea().pageView(AppPageID::links)->isVisible());
        key(Qt::Key_2, Qt::ControlModifier);  // Files
        settle();
        EXPECT_EQ(filesState().viewMode(), choice.mode);
        EXPECT_EQ(filesState().sortField(), choice.field);
        EXPECT_EQ(filesState().sortDirection(), choice.direction);
        ASSERT_TRUE(filesView());
        // The choices were set on the state and not through the controls, so equal values here
        // show that the controls follow the state.
        EXPECT_EQ(filesView()->viewModeControl()->mode(), choice.mode);
        EXPECT_EQ(filesView()->sortControl()->sortField(), choice.field);
    }
}

}  // namespace
}  // namespace tessaril::test
