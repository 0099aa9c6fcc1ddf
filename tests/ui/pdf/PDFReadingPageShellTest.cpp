// The reading page following the shell: its navigation signals (with and without a page, with and without
// reading aloud, which pauses the media players first) and a current page past the document's end.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QTest>

#include <cmath>
#include <fstream>

#include "app/documents/MediaAudioSettings.hpp"
#include "app/shell/AppShellState.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/ToneFile.hpp"
#include "tests/ui/pdf/PDFReadingPageFixture.hpp"
#include "ui/pdf/PDFReadingPage.hpp"

namespace tessaril::ui {
namespace {

// A reader that notes, with each start, whether the media player still played at that moment.
struct WatchingReader : pdf::PDFSpeechReader {
    QStringList calls;
    std::function<bool()> mediaPlays;
    double audioLevel() const override { return 0; }
    std::optional<pdf::PDFSpeechSnapshot> speechSnapshot(const QString&) const override { return std::nullopt; }
    void setSelectionStartProvider(SelectionStartProvider) override {}
    void handleManualPageChange(int pageIndex, const QString&) override { calls << QString("manual %1").arg(pageIndex); }
    void startReading(const QString&, int pageIndex) override {
        calls << QString("start %1 %2").arg(pageIndex).arg(mediaPlays() ? "over media" : "alone");
    }
    void stop() override { calls << "stop"; }
};

// Each navigation from the shell, from page 0 with a tone playing: where the view stands afterwards, what the
// reader was asked and whether the tone still plays.
TEST(PDFReadingPageShell, NavigationsFromTheShell) {
    struct Case {
        const char* name;
        std::optional<int> target;
        bool startSpeech;
        int page;
        QStringList calls;
        bool tonePlays;
    };
    const Case cases[] = {
        {"reading aloud", 2, true, 2, {"manual 2", "start 2 alone"}, false},
        {"turning only", 1, false, 1, {"manual 1"}, true},
        {"no page", std::nullopt, true, 0, {}, true},
    };
    // The player uses the backend the app chooses (made on its first use in this process).
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    PageFixture f;
    f.waitForPages();
    auto& shell = f.harness.shell();
    auto* view = f.page->documentView();
    auto& media = MediaAudioSettings::shared();
    auto tone = std::make_shared<MediaPlayerHandle>(test::writeTone(f.harness.root() / "tone.wav"));
    media.registerPlayer(tone, "tone-item");
    WatchingReader reader;
    reader.mediaPlays = [&] { return tone->isPlaying(); };
    f.page->setSpeechReader(&reader);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view->goToPage(0);
        tone->player().play();
        ASSERT_TRUE(QTest::qWaitFor([&] { return tone->isPlaying(); }, 10'000));
        reader.calls.clear();
        shell.detailPDFNavigationTarget = c.target;
        shell.detailPDFNavigationStartsSpeech = c.startSpeech;
        shell.detailPDFNavigationID = freshIdentifier();
        EXPECT_EQ(view->currentPageIndex(), c.page);
        EXPECT_EQ(reader.calls, c.calls);
        EXPECT_EQ(tone->isPlaying(), c.tonePlays);
    }
    tone->player().stop();
    media.unregisterPlayer(tone.get());
}

// A current page past the end of a 5-page document opens its last page: the label reads "5 / 5".
TEST(PDFReadingPageShell, ACurrentPagePastTheEndShowsTheLastPage) {
    PageFixture f;
    f.file = f.harness.root() / "five pages.pdf";
    pdf::test::writeTextPDF(f.file, 5);
    f.harness.shell().detailPDFPageIndex = 7;
    ASSERT_TRUE(f.reopen());
    f.waitForPages();
    auto* label = f.page->findChild<QLabel*>("pdf.pageLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(f.page->documentView()->currentPageIndex(), 4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return label->text() == "5 / 5"; }, 10'000)) << label->text().toStdString();
    // The thumbnail column opens at the last page too, marked and in view.
    f.showSidebar();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    ASSERT_NE(thumbnails, nullptr);
    ASSERT_EQ(thumbnails->count(), 5);
    EXPECT_EQ(thumbnails->currentRow(), 4);
    EXPECT_TRUE(thumbnails->viewport()->rect().intersects(thumbnails->visualItemRect(thumbnails->item(4))));
}

}  // namespace
}  // namespace tessaril::ui
