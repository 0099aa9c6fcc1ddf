// The reading page's chrome after the page was made: the lines of the bottom bar, the sidebar and the
// toolbar row in the colours of the current theme, and the page's words in the current interface language.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>

#include "platform/SettingsStore.hpp"
#include "tests/ui/pdf/PDFReadingPageFixture.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/pdf/PDFNoteController.hpp"

namespace tessaril::ui {
namespace {

// The lines of the page's chrome: the bottom bar's top edge and its separator in the system separator colour,
// the line beside the open sidebar too, and the line under the toolbar row; each follows a change of theme
// made while the page is open.
TEST(PDFReadingPage, TheChromeLinesFollowTheThemeInTheirOwnColours) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* bar = f.page->findChild<QWidget*>("pdf.bottomBar");
    auto* separator = f.page->findChild<QWidget*>("pdf.bottomBar.separator");
    auto* toolbarLine = f.page->findChild<QWidget*>("pdf.toolbarDivider");
    auto* sidebarLine = f.page->findChild<QWidget*>("pdf.sidebarDivider");
    ASSERT_TRUE(bar && separator && toolbarLine && sidebarLine);
    for (ThemeAppearance appearance : {ThemeAppearance::light, ThemeAppearance::dark, ThemeAppearance::light}) {
        f.harness.setAppearance(appearance);
        const QImage page = f.page->grab().toImage();
        const auto at = [&](QWidget* w, QPoint p) { return page.pixelColor(w->mapTo(f.page.get(), p)); };
        const char* name = appearance == ThemeAppearance::dark ? "dark" : "light";
        EXPECT_LE(colourDistance(at(bar, QPoint(bar->width() / 2, 0)), overChrome(palette::separatorColor())), 2) << name;
        EXPECT_LE(colourDistance(at(separator, QPoint(0, 8)), overChrome(palette::separatorColor())), 2) << name;
        EXPECT_EQ(at(toolbarLine, QPoint(toolbarLine->width() / 2, 0)).rgb(), palette::themeBorderColor().rgb()) << name;
        ASSERT_EQ(sidebarLine->width(), 1);
        const QColor beside = sidebarLine->grab().toImage().pixelColor(0, sidebarLine->height() / 2);
        const QColor under = sidebarLine->palette().color(QPalette::Window);
        EXPECT_LE(colourDistance(beside, overChrome(palette::separatorColor(), under)), 2) << name << " " << beside.name().toStdString();
    }
}

// A language switch while the page is open: the sidebar's title, menu and toggle, the empty and the note
// lists' placeholders, the thumbnails' names, the zoom row and the loading and failure texts take the new words.
TEST(PDFReadingPage, TheWordsFollowALanguageSwitch) {
    test::UiHarness::Options options;
    options.language = "zh-Hans-CN";
    PageFixture f(options);
    f.waitForPages();
    auto& notes = f.page->documentView()->notes();
    notes.addNote(pdf::PDFMarkupColor::yellow, std::nullopt);
    notes.closeEditor();
    f.showSidebar();
    f.showSidebar(std::nullopt, true);
    ASSERT_EQ(f.page->indexEntries().size(), 1u);
    EXPECT_EQ(f.page->indexEntries()[0].snippet, "空白便笺");
    auto* title = f.page->findChild<QLabel*>("preview.pdf.reading-assistant.title");
    auto* mode = f.page->findChild<QWidget*>("preview.pdf.reading-assistant.mode");
    auto* toggle = f.page->findChild<QWidget*>("pdf.toggleReadingAssistant");
    auto* fit = f.page->findChild<QWidget*>("pdf.fit");
    auto* empty = f.page->findChild<QLabel*>("preview.pdf.annotations.empty");
    auto* failure = f.page->findChild<QLabel*>("pdf.loadFailed.message");
    auto* openDefault = f.page->findChild<QAbstractButton*>("pdf.loadFailed.openDefault");
    auto* loading = f.page->findChild<LoadingIndicatorPanel*>();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    ASSERT_TRUE(title && mode && toggle && fit && empty && failure && openDefault && loading && thumbnails);
    EXPECT_EQ(title->text(), "便笺");
    EXPECT_EQ(toggle->accessibleName(), "隐藏阅读辅助栏");

    platform::SettingsStore::standard()->set("appLanguage", std::string("en-US"));
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(f.page.get(), &change);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.page->isLoadingIndex(); }, 5000));
    ASSERT_EQ(f.page->indexEntries().size(), 1u);
    EXPECT_EQ(f.page->indexEntries()[0].snippet, "Empty note");
    EXPECT_EQ(title->text(), "Notes");
    EXPECT_EQ(mode->accessibleName(), "Reading assistant view");
    EXPECT_EQ(toggle->accessibleName(), "Hide Reading Assistant");
    EXPECT_EQ(fit->accessibleName(), "Fit to Window");
    EXPECT_EQ(empty->text(), "No annotations of this kind");
    EXPECT_EQ(failure->text(), "Cannot Preview File Contents");
    EXPECT_EQ(openDefault->text(), "Open with Default App");
    EXPECT_EQ(loading->title(), "Loading PDF…");
    f.showSidebar();
    ASSERT_GT(thumbnails->count(), 0);
    EXPECT_EQ(thumbnails->item(0)->data(Qt::AccessibleTextRole).toString(), "Page 1");
    f.flushSaves();
}

}  // namespace
}  // namespace tessaril::ui
