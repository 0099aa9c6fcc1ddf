// Reading a PDF aloud on its detail page, over a real shell state and the real speech service in its mock
// mode: the play button of the inspector's strip reads the document, the spoken lines glow in the page's
// overlay, hiding the inspector moves the strip over the page while it reads, and the pictures show both.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMenu>
#include <QTest>

#include <fstream>
#include <memory>

#include "app/reading/ReadingFacet.hpp"
#include "app/reading/ReadingShellLink.hpp"
#include "app/shell/AppShellState.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "ui/reading/DetailSpeechStrip.hpp"
#include "ui/reading/DocumentSpeechControlsView.hpp"
#include "ui/reading/NoteReadingStrip.hpp"
#include "ui/reading/PDFReadingStrip.hpp"

namespace tessaril::ui {
namespace {

using Kind = speech::DocumentSpeechReaderController::State::Kind;

// The real read-aloud facet over the speech service's mock, with the detail strip installed (and, when
// asked, the PDF reading strip before it), in a harness's folders.
struct MockReading {
    test::ScopedEnvironment environment;
    platform::QuitConfirmationCoordinator coordinator;
    ReadingFacet::Options options;
    std::unique_ptr<ReadingFacet> facet;
    std::unique_ptr<MarkdownSpeechBridge> bridge;

    explicit MockReading(const std::filesystem::path& root, bool withPDFStrip = false) {
        const auto runtime = root / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        environment.set("XDG_RUNTIME_DIR", runtime.string());
        environment.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
        std::filesystem::create_directories(root / "model");
        options.settings = platform::SettingsStore::standard();
        options.quitCoordinator = &coordinator;
        options.modelDirectory = [folder = root / "model"] { return folder; };
        options.serviceArguments = {"--mock"};
        options.referenceVoice = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        facet = std::make_unique<ReadingFacet>(options);
        if (withPDFStrip) installPDFReadingStrip(*facet, options.settings);
        bridge = std::make_unique<MarkdownSpeechBridge>(*facet, options.settings);
        installDetailSpeechStrip(*facet, *bridge, options.settings, [] {});
    }
    // Ends the service as the app does at quit; true once it has gone.
    bool terminate() {
        bool done = false;
        facet->prepareForTermination([&done] { done = true; });
        return QTest::qWaitFor([&] { return done; }, 10000);
    }
};

TEST(PDFReadingStrip, ThePlayButtonReadsTheDocumentWithItsHighlight) {
    struct Look {
        const char* language;
        ThemeAppearance appearance;
        const char* suffix;
    };
    for (const Look look : {Look{"en-US", ThemeAppearance::light, "light-en"}, Look{"zh-Hans-CN", ThemeAppearance::dark, "dark-zh-Hans"}}) {
        SCOPED_TRACE(look.suffix);
        test::UiHarness harness({false, look.language, look.appearance});
        MockReading reading(harness.root(), true);
        ReadingFacet& facet = *reading.facet;
        auto& shell = harness.shell();
        linkReadingAloud(shell, facet);
        std::vector<Kind> states;
        QObject listener;  // disconnects the handler before the locals it uses go
        QObject::connect(&facet, &ReadingFacet::changed, &listener, [&] {
            const Kind kind = facet.reader().state().kind;
            if ((!states.empty() || kind == Kind::checkingModel) && (states.empty() || states.back() != kind)) states.push_back(kind);
        });

        const auto file = harness.root() / "Reading aloud.pdf";
        pdf::test::writeTextPDF(file, 3);
        VaultItem item;
        item.id = "item-1";
        item.name = "Reading aloud.pdf";
        item.itemKind = "file";
        item.fileExtension = "pdf";
        item.managedPath = "inbox/Reading aloud.pdf";
        shell.activeItem = item;
        shell.detailFileURL = file;
        auto* pageWidget = new PDFReadingPage(shell, file, "item-1");
        DocumentDetailLayout layout(shell, item, pageWidget);
        PDFReadingPage& page = *pageWidget;
        layout.resize(1400, 760);
        layout.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&layout));
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.documentView()->visiblePagesRendered(); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return facet.reader().availability() == speech::DocumentSpeechReaderController::Availability::readable;
        }, 30000));
        // The page itself carries no strip: the inspector's is the one.
        EXPECT_EQ(page.findChild<QAbstractButton*>("detail.pdf.speechReading.playPause"), nullptr);
        ASSERT_NE(layout.inspector()->speechControls(), nullptr);
        auto* play = layout.inspector()->speechControls()->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
        ASSERT_NE(play, nullptr);
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(facet.reader().state().kind, Kind::checkingModel);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.documentView()->speechOverlay()->highlightRects().empty(); }, 60000));
        EXPECT_EQ(facet.reader().state().kind, Kind::playing);
        const auto artifacts = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading";
        std::filesystem::create_directories(artifacts);
        const auto picture = [&](const std::string& name) {
            layout.grab().save(QString::fromStdString((artifacts / (name + "-" + look.suffix + ".png")).string()));
        };
        picture("reading-pdf-playing");
        // Paused, so that the reading lasts while the strip moves.
        QTest::mouseClick(play, Qt::LeftButton);
        ASSERT_EQ(facet.reader().state().kind, Kind::paused);
        // With the inspector hidden the strip floats over the page being read, and only there.
        auto* floating = layout.floatingSpeechControls();
        ASSERT_NE(floating, nullptr);
        EXPECT_FALSE(floating->isVisible());
        shell.isDocumentInspectorVisible = false;
        EXPECT_TRUE(floating->isVisible());
        // The column slides out and is gone once it comes to rest.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !layout.inspector()->isVisible(); }, 10'000));
        auto* floatingPlay = floating->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
        ASSERT_NE(floatingPlay, nullptr);
        EXPECT_EQ(floatingPlay->accessibleName(), play->accessibleName());
        QTest::qWait(400);  // its entrance
        picture("reading-pdf-floating-paused");
        // Its play button goes on with the reading; the inspector back, the floating strip leaves.
        QTest::mouseClick(floatingPlay, Qt::LeftButton);
        EXPECT_EQ(facet.reader().state().kind, Kind::playing);
        shell.isDocumentInspectorVisible = true;
        EXPECT_FALSE(floating->isPresented());
        ASSERT_TRUE(QTest::qWaitFor([&] { return facet.reader().state().kind == Kind::idle; }, 60000));
        EXPECT_EQ(states, (std::vector<Kind>{Kind::checkingModel, Kind::buffering, Kind::playing, Kind::paused,
                                             Kind::playing, Kind::idle}));
        EXPECT_TRUE(page.documentView()->speechOverlay()->highlightRects().empty());
        ASSERT_TRUE(reading.terminate());
        PDFReadingPage::setAccessoryFactory({});
        registerDetailSpeechControls({});
        shell.isReadingAloudActive = {};
        shell.readingAloudSourcePath = {};
        shell.isReadingAloudPlaying = {};
        shell.stopReadingAloud = {};
        shell.stopAndDiscardReadingAloud = {};
        shell.shutdownSpeechService = {};
    }
}

// A highlight colour chosen on the strip while the band shows (the reading paused, so no line follows) turns
// the band to that colour at once.
TEST(PDFReadingStrip, AColourChosenWhilePausedRecoloursTheBandAtOnce) {
    test::UiHarness harness({false, "en-US", ThemeAppearance::light});
    MockReading reading(harness.root(), true);
    ReadingFacet& facet = *reading.facet;
    auto& shell = harness.shell();
    linkReadingAloud(shell, facet);
    const auto file = harness.root() / "Colours.pdf";
    pdf::test::writeTextPDF(file, 2);
    VaultItem item;
    item.id = "item-1";
    item.name = "Colours.pdf";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    item.managedPath = "inbox/Colours.pdf";
    shell.activeItem = item;
    shell.detailFileURL = file;
    auto* pageWidget = new PDFReadingPage(shell, file, "item-1");
    DocumentDetailLayout layout(shell, item, pageWidget);
    layout.resize(1400, 760);
    layout.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&layout));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pageWidget->documentView()->visiblePagesRendered(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return facet.reader().availability() == speech::DocumentSpeechReaderController::Availability::readable;
    }, 30000));
    auto* controls = layout.inspector()->speechControls();
    ASSERT_NE(controls, nullptr);
    auto* play = controls->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
    ASSERT_NE(play, nullptr);
    QTest::mouseClick(play, Qt::LeftButton);
    auto* overlay = pageWidget->documentView()->speechOverlay();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !overlay->highlightRects().empty(); }, 60000));
    QTest::mouseClick(play, Qt::LeftButton);
    ASSERT_EQ(facet.reader().state().kind, Kind::paused);
    EXPECT_EQ(overlay->highlightColor(), DocumentSpeechControlsView::spokenHighlightColor(2));

    auto* colour = controls->findChild<QAbstractButton*>("detail.pdf.speechReading.highlightColor");
    ASSERT_NE(colour, nullptr);
    QTest::mouseClick(colour, Qt::LeftButton);
    auto* menu = controls->findChild<QMenu*>("detail.pdf.speechReading.highlightColorMenu");
    ASSERT_NE(menu, nullptr);
    QAction* another = menu->findChild<QAction*>("highlight-3");
    ASSERT_NE(another, nullptr);
    another->trigger();
    menu->close();
    EXPECT_FALSE(overlay->highlightRects().empty());
    EXPECT_EQ(overlay->highlightColor(), DocumentSpeechControlsView::spokenHighlightColor(3));
    EXPECT_NE(DocumentSpeechControlsView::spokenHighlightColor(3), DocumentSpeechControlsView::spokenHighlightColor(2));

    facet.stopReading(true, true);
    ASSERT_TRUE(reading.terminate());
    PDFReadingPage::setAccessoryFactory({});
    registerDetailSpeechControls({});
    shell.isReadingAloudActive = {};
    shell.readingAloudSourcePath = {};
    shell.isReadingAloudPlaying = {};
    shell.stopReadingAloud = {};
    shell.stopAndDiscardReadingAloud = {};
    shell.shutdownSpeechService = {};
}

// The strip's play button starts from the shown page when the shell knows it and from nowhere in particular
// when it does not: a page turned by hand before any line was spoken ends only a reading that holds a page.
TEST(PDFReadingStrip, AReadingStartedWithoutAPageIsNotEndedByTurningOne) {
    test::UiHarness harness({false, "en-US", ThemeAppearance::light});
    MockReading reading(harness.root());
    ReadingFacet& facet = *reading.facet;
    auto& shell = harness.shell();
    const auto file = harness.root() / "Turned.pdf";
    pdf::test::writeTextPDF(file, 3);
    const QString path = QString::fromStdString(file.string());
    VaultItem item;
    item.id = "item-1";
    item.name = "Turned.pdf";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    shell.activeItem = item;
    shell.detailFileURL = file;
    facet.updateAvailability(path);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return facet.reader().availability() == speech::DocumentSpeechReaderController::Availability::readable;
    }, 30000));
    std::unique_ptr<QWidget> controls(makeDetailSpeechControls(shell, item, true, nullptr));
    ASSERT_NE(controls, nullptr);
    auto* play = controls->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
    ASSERT_NE(play, nullptr);

    const struct {
        std::optional<int> shownPage;
        bool endsOnTurn;
    } cases[] = {{std::nullopt, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shownPage ? std::to_string(*c.shownPage) : "no page");
        shell.detailPDFPageIndex = c.shownPage;
        QTest::mouseClick(play, Qt::LeftButton);
        ASSERT_TRUE(facet.reader().isActive());
        EXPECT_EQ(facet.currentPageIndex(), c.shownPage);
        facet.handleManualPageChange(1, path);
        EXPECT_EQ(facet.reader().isActive(), !c.endsOnTurn);
        facet.stopReading(true, true);
    }
    ASSERT_TRUE(reading.terminate());
    registerDetailSpeechControls({});
}

// A page chosen on the strip's track while reading stops that reading (keeping its session) and sends the
// document there asking for the reading to start again; while idle it only goes there.
TEST(PDFReadingStrip, AChosenPageReadsAgainThereOnlyWhenReading) {
    test::UiHarness harness({false, "en-US", ThemeAppearance::light});
    MockReading reading(harness.root());
    ReadingFacet& facet = *reading.facet;
    auto& shell = harness.shell();
    const auto file = harness.root() / "Chosen.pdf";
    pdf::test::writeTextPDF(file, 3);
    const QString path = QString::fromStdString(file.string());
    VaultItem item;
    item.id = "item-1";
    item.name = "Chosen.pdf";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    shell.activeItem = item;
    shell.detailFileURL = file;
    shell.detailPDFPageCount = 3;
    facet.updateAvailability(path);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return facet.reader().availability() == speech::DocumentSpeechReaderController::Availability::readable;
    }, 30000));
    std::unique_ptr<QWidget> controls(makeDetailSpeechControls(shell, item, true, nullptr));
    ASSERT_NE(controls, nullptr);
    controls->resize(420, 70);
    controls->show();
    auto* play = controls->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
    ASSERT_NE(play, nullptr);

    for (const bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reading" : "idle");
        shell.detailPDFPageIndex = 0;
        shell.detailPDFNavigationTarget = std::nullopt;
        if (reads) {
            QTest::mouseClick(play, Qt::LeftButton);
            ASSERT_TRUE(facet.reader().isActive());
            // The track takes a press once the reading is under way (not while it prepares).
            ASSERT_TRUE(QTest::qWaitFor([&] { return facet.reader().state().kind == Kind::playing; }, 30000));
        }
        auto* track = controls->findChild<QWidget*>("detail.pdf.speechReading.pageProgress");
        ASSERT_NE(track, nullptr);
        ASSERT_TRUE(track->isVisible());
        QTest::mouseClick(track, Qt::LeftButton, {}, QPoint(track->width() - 3, track->height() / 2));
        EXPECT_EQ(shell.detailPDFNavigationTarget(), std::optional<int>(2));
        EXPECT_EQ(shell.detailPDFNavigationStartsSpeech(), reads);
        EXPECT_FALSE(facet.reader().isActive());
    }
    ASSERT_TRUE(reading.terminate());
    registerDetailSpeechControls({});
}

// Which reading the strip's play button starts is told by the file's extension alone, in any case: a note
// item whose file is a PDF is read as a PDF, a Markdown file filed as a plain file is read as a note.
TEST(PDFReadingStrip, TheExtensionAloneChoosesANoteReading) {
    using Availability = speech::DocumentSpeechReaderController::Availability;
    test::UiHarness harness({false, "en-US", ThemeAppearance::light});
    MockReading reading(harness.root());
    ReadingFacet& facet = *reading.facet;
    auto& shell = harness.shell();
    const auto pdfFile = harness.root() / "Filed as a note.pdf";
    pdf::test::writeTextPDF(pdfFile, 1);
    const auto markdownFile = harness.root() / "Filed as a file.MD";
    std::ofstream(markdownFile) << "# Plan\n\nWater the garden.\n";

    const struct {
        const char* itemKind;
        const char* extension;
        std::filesystem::path file;
        bool readsAsNote;
    } cases[] = {{"note", "pdf", pdfFile, false},
                 {"file", "MD", markdownFile, true},
                 {"file", "mdown", markdownFile, true},
                 {"note", "txt", markdownFile, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.itemKind) + " ." + c.extension);
        VaultItem item;
        item.id = "item-1";
        item.name = c.file.filename().string();
        item.itemKind = c.itemKind;
        item.fileExtension = c.extension;
        shell.activeItem = item;
        shell.detailFileURL = c.file;
        // The button is live for a readable document; which reading it starts is what is looked at.
        facet.reader().setAvailability(Availability::readable);
        facet.reader().setMarkdownDocument(!c.readsAsNote);
        std::unique_ptr<QWidget> controls(makeDetailSpeechControls(shell, item, true, nullptr));
        ASSERT_NE(controls, nullptr);
        auto* play = controls->findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
        ASSERT_NE(play, nullptr);
        ASSERT_TRUE(play->isEnabled());
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(facet.reader().isMarkdownDocument(), c.readsAsNote);
        facet.stopReading(true, true);
    }
    ASSERT_TRUE(reading.terminate());
    registerDetailSpeechControls({});
}

}  // namespace
}  // namespace tessaril::ui
