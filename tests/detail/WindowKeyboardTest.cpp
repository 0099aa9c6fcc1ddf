// The main window without a mouse: Tab and Shift+Tab walk every control of the sidebar, the Files page and
// the item detail page with its inspector and come back round, every control that takes the focus has a
// name a screen reader can say, and the sidebar's pages answer their shortcuts.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/detail/DetailTestSupport.hpp"
#include "tests/support/SpokenNames.hpp"
#include "ui/files/FilesGalleryView.hpp"
#include "ui/overview/AnalyticsPageView.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;
using test::spokenName;

bool inside(QWidget* widget, const char* ancestorName) {
    for (QWidget* at = widget; at; at = at->parentWidget())
        if (at->objectName() == ancestorName) return true;
    return false;
}

// Presses Tab (or Shift+Tab) until the focus comes back to a control it passed; the round, in order (empty
// when the focus is lost or never comes back).
std::vector<QWidget*> walk(DetailFixture& fixture, bool backwards) {
    std::vector<QWidget*> passed;
    for (int press = 0; press < 300; ++press) {
        fixture.harness.key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        UiHarness::settle();
        QWidget* now = QApplication::focusWidget();
        if (!now) return {};
        if (const auto seen = std::find(passed.begin(), passed.end(), now); seen != passed.end())
            return std::vector<QWidget*>(seen, passed.end());
        passed.push_back(now);
    }
    return {};
}

void expectNamedAndCycling(DetailFixture& fixture, const std::vector<const char*>& areas, const std::string& page,
                           const std::vector<const char*>& controls = {}) {
    fixture.harness.window().activateWindow();
    auto* start = UiHarness::find("sidebar");
    ASSERT_TRUE(start);
    start->nextInFocusChain()->setFocus(Qt::TabFocusReason);
    UiHarness::settle();
    ASSERT_TRUE(QApplication::focusWidget()) << page;
    for (const bool backwards : {false, true}) {
        const auto passed = walk(fixture, backwards);
        EXPECT_FALSE(passed.empty()) << page << ": the focus was lost or never came back round";
        std::set<std::string> reached, names;
        for (QWidget* widget : passed) {
            names.insert(widget->objectName().toStdString());
            EXPECT_FALSE(spokenName(widget).trimmed().isEmpty()) << page << ": unnamed " << test::widgetChain(widget);
            EXPECT_TRUE(widget->isVisible()) << page << ": hidden " << test::widgetChain(widget);
            for (const char* area : areas)
                if (inside(widget, area)) reached.insert(area);
        }
        for (const char* area : areas) EXPECT_TRUE(reached.count(area)) << page << ": Tab never reaches " << area;
        for (const char* control : controls) EXPECT_TRUE(names.count(control)) << page << ": Tab never reaches " << control;
    }
}

TEST(WindowKeyboard, TabWalksTheSidebarTheFilesPageAndTheInspector) {
    DetailFixture fixture("en-US", {1280, 860});
    ui::files::registerFilesPage();
    auto& shell = fixture.harness.shell();
    const auto item = fixture.importFile("report.txt", "The quarterly report shows growth.", "inbox/Reports");
    shell.items = fixture.store->fetchAllItems();
    shell.directoryPaths = fixture.store->fetchDirectoryPaths();
    shell.currentDirectory = "inbox/Reports";
    shell.selectedPage = AppPageID::files;
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("page.files"));
    expectNamedAndCycling(fixture, {"sidebar", "page.files", "files.breadcrumb.root", "files.viewMode", "files.sort", "top-bar"}, "files",
                          {"global.search", "global.voice-search"});
    // The focused header control shows its fill (pictures in both looks).
    UiHarness::find("files.sort")->setFocus(Qt::TabFocusReason);
    for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
        fixture.harness.setAppearance(appearance);
        fixture.harness.grab("detail", std::string("keyboard-files-sort-focused-") +
                                           (appearance == ui::ThemeAppearance::light ? "light" : "dark"));
    }
    fixture.harness.setAppearance(ui::ThemeAppearance::light);

    ASSERT_TRUE(fixture.open(item));
    ASSERT_TRUE(UiHarness::find("document.inspector"));
    expectNamedAndCycling(fixture, {"sidebar", "document.inspector", "document.tabs", "top-bar"}, "detail",
                          {"navigation.back", "document.inspector.toggle"});
    // Space on the inspector toggle hides the inspector and shows it again.
    auto* toggle = UiHarness::find<QAbstractButton>("document.inspector.toggle");
    ASSERT_TRUE(toggle);
    const bool shown = shell.isDocumentInspectorVisible();
    toggle->setFocus(Qt::TabFocusReason);
    fixture.harness.key(Qt::Key_Space);
    UiHarness::settle();
    EXPECT_EQ(shell.isDocumentInspectorVisible(), !shown);
    fixture.harness.key(Qt::Key_Space);
    UiHarness::settle();
    EXPECT_EQ(shell.isDocumentInspectorVisible(), shown);
    // The sidebar's pages are reached with Ctrl and their digit.
    fixture.harness.key(Qt::Key_2, Qt::ControlModifier);
    UiHarness::settle();
    EXPECT_EQ(shell.selectedPage(), AppPageID::files);
}

// Where the keyboard is must be seen: every control Tab reaches on the Files page looks different while it
// has the focus. The listing is the one exception; it shows the keyboard's place by its selection instead.
TEST(WindowKeyboard, EveryTabStopOfTheFilesPageShowsTheFocus) {
    DetailFixture fixture("en-US", {1280, 860});
    ui::files::registerFilesPage();
    auto& shell = fixture.harness.shell();
    fixture.importFile("report.txt", "The quarterly report shows growth.", "inbox/Reports");
    shell.items = fixture.store->fetchAllItems();
    shell.directoryPaths = fixture.store->fetchDirectoryPaths();
    shell.currentDirectory = "inbox/Reports";
    shell.selectedPage = AppPageID::files;
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("page.files"));
    fixture.harness.window().activateWindow();
    auto* start = UiHarness::find("sidebar");
    ASSERT_TRUE(start);
    start->nextInFocusChain()->setFocus(Qt::TabFocusReason);
    UiHarness::settle();
    const auto passed = walk(fixture, false);
    ASSERT_FALSE(passed.empty());
    for (QWidget* widget : passed) {
        if (widget->objectName() == "files.browser") continue;
        widget->setFocus(Qt::TabFocusReason);
        UiHarness::settle();
        ASSERT_EQ(QApplication::focusWidget(), widget);
        // A control that fades in as the focus arrives (the search's way out) is looked at once it is whole.
        ASSERT_TRUE(QTest::qWaitFor([widget] { return !widget->graphicsEffect(); }, 10'000)) << test::widgetChain(widget);
        const QImage focused = widget->grab().toImage();
        widget->clearFocus();
        const QImage unfocused = widget->grab().toImage();
        EXPECT_NE(focused, unfocused) << "no focus shown on " << test::widgetChain(widget);
    }
    UiHarness::find("filter.favorites")->setFocus(Qt::TabFocusReason);
    UiHarness::settle();
    fixture.harness.grab("detail", "keyboard-files-filter-focused");
}

TEST(WindowKeyboard, TabWalksTheAnalyticsPage) {
    DetailFixture fixture("en-US", {1280, 860});
    ui::registerAnalyticsPage();
    auto& shell = fixture.harness.shell();
    fixture.importFile("report.txt", "The quarterly report shows growth.");
    shell.items = fixture.store->fetchAllItems();
    shell.selectedPage = AppPageID::analytics;
    UiHarness::settle();
    ASSERT_TRUE(UiHarness::find("page.analytics"));
    expectNamedAndCycling(fixture, {"sidebar", "page.analytics"}, "analytics");
}

}  // namespace
}  // namespace tessaril
