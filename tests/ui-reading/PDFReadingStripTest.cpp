// The read-aloud strip on the PDF reading page, over a real shell state and the real speech service in its
// mock mode: the play button reads the document, the spoken lines glow in the page's overlay, and the
// page's pictures show the strip while reading.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "app/reading/ReadingFacet.hpp"
#include "platform/QuitConfirmationCoordinator.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/pdf/DocumentSpeechHighlightView.hpp"
#include "ui/pdf/PDFReadingPage.hpp"
#include "ui/reading/PDFReadingStrip.hpp"

namespace tessaril::ui {
namespace {

using Kind = speech::DocumentSpeechReaderController::State::Kind;

TEST(PDFReadingStrip, ThePlayButtonReadsTheDocumentWithItsHighlight) {
    struct Look {
        const char* language;
        ThemeAppearance appearance;
        const char* suffix;
    };
    for (const Look look : {Look{"en-US", ThemeAppearance::light, "light-en"}, Look{"zh-Hans-CN", ThemeAppearance::dark, "dark-zh-Hans"}}) {
        SCOPED_TRACE(look.suffix);
        test::UiHarness harness({false, look.language, look.appearance});
        test::ScopedEnvironment environment;
        const auto runtime = harness.root() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        environment.set("XDG_RUNTIME_DIR", runtime.string());
        environment.set("TESSARIL_TTS_SERVICE_PATH", TTS_SERVICE_EXECUTABLE);
        std::filesystem::create_directories(harness.root() / "model");

        platform::QuitConfirmationCoordinator coordinator;
        ReadingFacet::Options options;
        options.settings = platform::SettingsStore::standard();
        options.quitCoordinator = &coordinator;
        options.modelDirectory = [folder = harness.root() / "model"] { return folder; };
        options.serviceArguments = {"--mock"};
        options.referenceVoice = std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "resources" / "TTS" / "ref.wav";
        ReadingFacet facet(options);
        installPDFReadingStrip(facet, options.settings, [] {});
        std::vector<Kind> states;
        QObject::connect(&facet, &ReadingFacet::changed, [&] {
            const Kind kind = facet.reader().state().kind;
            if ((!states.empty() || kind == Kind::checkingModel) && (states.empty() || states.back() != kind)) states.push_back(kind);
        });

        const auto file = harness.root() / "Reading aloud.pdf";
        pdf::test::writeTextPDF(file, 3);
        PDFReadingPage page(harness.shell(), file, "item-1");
        page.resize(1100, 760);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.documentView()->visiblePagesRendered(); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return facet.reader().availability() == speech::DocumentSpeechReaderController::Availability::readable;
        }, 30000));
        auto* play = page.findChild<QAbstractButton*>("detail.pdf.speechReading.playPause");
        ASSERT_NE(play, nullptr);
        QTest::mouseClick(play, Qt::LeftButton);
        EXPECT_EQ(facet.reader().state().kind, Kind::checkingModel);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page.documentView()->speechOverlay()->highlightRects().empty(); }, 60000));
        EXPECT_EQ(facet.reader().state().kind, Kind::playing);
        std::filesystem::create_directories(std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading");
        page.grab().save(QString::fromStdString(
            (std::filesystem::path(TESSARIL_TEST_SOURCE_DIR) / "test-artifacts" / "reading" /
             (std::string("reading-pdf-playing-") + look.suffix + ".png")).string()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return facet.reader().state().kind == Kind::idle; }, 60000));
        EXPECT_EQ(states, (std::vector<Kind>{Kind::checkingModel, Kind::preparing, Kind::buffering, Kind::playing, Kind::idle}));
        EXPECT_TRUE(page.documentView()->speechOverlay()->highlightRects().empty());
        bool done = false;
        facet.prepareForTermination([&done] { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
        PDFReadingPage::setAccessoryFactory({});
    }
}

}  // namespace
}  // namespace tessaril::ui
