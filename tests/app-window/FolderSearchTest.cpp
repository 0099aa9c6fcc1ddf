// A search and the Files page in the real window: while the field shows a search its results filter the
// folder; once the field is cleared on the search page and the window goes to the folder, the folder shows
// all of its files again, without the search tab having to be closed.

#include <QLabel>
#include <QLineEdit>

#include "app/search/AppShellStateSearch.hpp"
#include "tests/app-window/AppWindowFixture.hpp"
#include "ui/files/FilesGalleryView.hpp"

namespace tessaril::test {
namespace {

class FolderSearch : public AppWindow {
protected:
    std::vector<Entry> vaultEntries() const override {
        std::vector<Entry> entries;
        for (int i = 1; i <= 13; ++i) entries.push_back({"notes-" + std::to_string(100 + i) + ".txt", "inbox/Projects"});
        entries.push_back({"report-q3.pdf"});
        return entries;
    }
    void SetUp() override {
        AppWindow::SetUp();
        key(Qt::Key_2, Qt::ControlModifier);
        shell->currentDirectory = "inbox/Projects";
        settle();
        ASSERT_EQ(listed(), 13u);
    }
    ui::files::FilesGalleryView* filesPage() { return find<ui::files::FilesGalleryView>("page.files"); }
    // The entries the folder lists once its manual order has been read (off the main thread).
    std::size_t listed() {
        auto* page = filesPage();
        if (!page) return 0;
        QTest::qWaitFor([&] { return !page->isManualOrderLoading(); }, 10'000);
        settle();
        return page->visibleEntries().size();
    }
    bool emptyStateShown() {
        auto* empty = find("files.emptyState");
        return empty && empty->isVisible();
    }
    void typeSearch(const QString& text) {
        auto* field = find<QLineEdit>("global.search");
        ASSERT_NE(field, nullptr);
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !searchFacet(*shell).state().isSearching; }, 30'000));
        settle();
        ASSERT_EQ(shell->selectedPage(), AppPageID::search);
        ASSERT_EQ(searchFacet(*shell).state().searchResults.size(), 1u);
    }
};

// The search's one result lies in another folder: this folder has no file among the results.
TEST_F(FolderSearch, ASearchTheFieldShowsFiltersTheFolder) {
    typeSearch("report");
    key(Qt::Key_2, Qt::ControlModifier);
    ASSERT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_EQ(find<QLineEdit>("global.search")->text(), "report");
    EXPECT_EQ(listed(), 0u);
    EXPECT_TRUE(emptyStateShown());
    grab("folder-with-shown-search");
}

TEST_F(FolderSearch, ASearchClearedOnItsPageNoLongerHidesTheFolder) {
    typeSearch("report");
    QTest::mouseClick(find("global.search.clear"), Qt::LeftButton);
    settle();
    EXPECT_EQ(find<QLineEdit>("global.search")->text(), "");
    // Still on the search page, with the results it showed.
    EXPECT_EQ(shell->selectedPage(), AppPageID::search);
    EXPECT_TRUE(shell->isSearchTabOpen());

    key(Qt::Key_2, Qt::ControlModifier);
    ASSERT_EQ(shell->selectedPage(), AppPageID::files);
    grab("folder-after-cleared-search");
    EXPECT_FALSE(searchFacet(*shell).state().hasActiveSearch);
    EXPECT_EQ(listed(), 13u);
    EXPECT_FALSE(emptyStateShown());
    // The search tab stays where it was.
    EXPECT_TRUE(shell->isSearchTabOpen());
}

TEST_F(FolderSearch, AnUnsubmittedNewTextEndsTheOldSearchOnLeavingItsPage) {
    typeSearch("report");
    auto* field = find<QLineEdit>("global.search");
    QTest::mouseClick(field, Qt::LeftButton);
    field->selectAll();
    QTest::keyClicks(field, "notes");  // typed, not submitted
    settle();
    key(Qt::Key_2, Qt::ControlModifier);
    ASSERT_EQ(shell->selectedPage(), AppPageID::files);
    EXPECT_FALSE(searchFacet(*shell).state().hasActiveSearch);
    EXPECT_EQ(listed(), 13u);
}

}  // namespace
}  // namespace tessaril::test
