// Voice search in the app as main wires it: the on-device recogniser asks the process-wide download centre
// for the Whisper model, which is installed into the vault's models folder from the pinned real files. A
// sentence spoken by espeak-ng and played into the private microphone becomes the search text: Chinese in
// Simplified characters, English as said. The clips are espeak-ng's (voices cmn-latn-pinyin and en-us, -s 150),
// made 16 kHz mono with a quarter second of silence on each side by ffmpeg.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <cstdio>
#include <fstream>

#include "app/dictation/OnDeviceRecognizer.hpp"
#include "app/dictation/SpeechInputService.hpp"
#include "app/search/AppShellStateSearch.hpp"
#include "app/shell/AppShellState.hpp"
#include "models/LocalModelManifest.hpp"
#include "speech/recognition/DictationText.hpp"
#include "speech/recognition/WhisperRecognizer.hpp"
#include "tests/app-dictation/MicrophoneFixture.hpp"
#include "tests/support/RealModels.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/reading/VoiceSearchDrawer.hpp"
#include "ui/window/GlobalActionsView.hpp"

namespace tessaril::ui {
namespace {

namespace fs = std::filesystem;

fs::path sourceRoot() { return fs::path(TESSARIL_TEST_SOURCE_DIR); }

// The real-model cache's folder of the recogniser's model, found before the harness moves XDG_CACHE_HOME.
fs::path cachedModel;
std::string cachedCommit;

// The pinned files of the model the recogniser uses, linked into the layout the download centre installs
// (<models>/speech-recognition/models--<org>--<name>/snapshots/<commit>) with the install manifest.
void findCachedModel() {
    std::ifstream in(sourceRoot() / "tests/fixtures/real-models/pins.json");
    for (const auto& pin : nlohmann::json::parse(in)) {
        if (pin["modelID"] != speech::whisperModelID) continue;
        try {
            cachedModel = test::realModelFolder(pin["name"].get<std::string>());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        cachedCommit = pin["commit"].get<std::string>();
    }
}

void installRecognitionModel(const fs::path& modelsFolder) {
    ASSERT_FALSE(cachedModel.empty()) << "no real-model pin for " << speech::whisperModelID;
    const fs::path folder = modelsFolder / "speech-recognition" / models::LocalModelManifest::repositoryFolderName(speech::whisperModelID) /
                            "snapshots" / cachedCommit;
    fs::create_directories(folder);
    std::ifstream in(sourceRoot() / "tests/fixtures/real-models/pins.json");
    for (const auto& pin : nlohmann::json::parse(in))
        if (pin["modelID"] == speech::whisperModelID)
            for (const auto& file : pin["files"]) {
                const std::string path = file["path"].get<std::string>();
                fs::create_symlink(cachedModel / path, folder / path);
            }
    models::LocalModelManifest::write(folder, speech::whisperModelID, cachedCommit, "test");
}

// Letters and digits only, lower case, words one space apart: the model's punctuation and capitals vary.
std::string comparable(const std::string& text) {
    QString kept;
    for (const QChar c : QString::fromStdString(text)) kept += c.isLetterOrNumber() ? c.toLower() : QChar(' ');
    return kept.simplified().toStdString();
}

bool hasHan(const std::string& text) {
    for (const uint c : QString::fromStdString(text).toUcs4())
        if (QChar::script(c) == QChar::Script_Han) return true;
    return false;
}

struct Query {
    const char* name;
    const char* clip;    // in tests/fixtures/whisper
    const char* spoken;  // what espeak-ng was given
    const char* appLanguage;
    const char* speechLocale;
};
void PrintTo(const Query& query, std::ostream* out) { *out << query.name; }

class AppVoiceSearch : public test::MicrophoneFixture, public ::testing::WithParamInterface<Query> {
protected:
    // How long the model may take over the played speech (its first task loads it): a safety limit only.
    static constexpr int recognitionLimitMs = 180000;
    static VoiceSearchDrawer* drawer() { return test::UiHarness::find<VoiceSearchDrawer>("global.voice-search.host"); }
};

TEST_P(AppVoiceSearch, SpokenQueryBecomesTheSearchText) {
    const Query& query = GetParam();
    test::UiHarness::Options options;
    options.openVault = true;
    options.language = query.appLanguage;
    test::UiHarness harness(options);
    AppShellState& shell = harness.shell();
    ASSERT_NO_FATAL_FAILURE(installRecognitionModel(harness.store()->modelsURL()));
    // The centre takes the installed folder when it restores its state over the vault, as on the next start.
    shell.startDependencyDownloadObserver(harness.store());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.downloadCenter().installedDirectory(speech::whisperModelID).has_value(); }, 60000));

    harness.window().show();
    test::UiHarness::settle();
    auto* microphone = test::UiHarness::find<QAbstractButton>("global.voice-search");
    ASSERT_NE(microphone, nullptr);
    test::UiHarness::click(microphone);
    ASSERT_NE(drawer(), nullptr);
    drawer()->selectSpeechLocale(query.speechLocale);
    ASSERT_TRUE(QTest::qWaitFor([] { return drawer()->service().isListening(); }, 10000))
        << drawer()->service().errorMessage().value_or("");

    play(sourceRoot() / "tests/fixtures/whisper" / query.clip);
    const std::string expected = comparable(query.spoken);
    ASSERT_TRUE(QTest::qWaitFor([&] { return comparable(drawer()->service().transcript()) == expected; }, recognitionLimitMs))
        << drawer()->service().transcript() << " / expected " << expected;
    test::UiHarness::settle();
    harness.grab("dictation-app", std::string("drawer-heard-light-") + query.name);

    auto* submit = test::UiHarness::find<QAbstractButton>("global.voice-search.submit");
    ASSERT_NE(submit, nullptr);
    ASSERT_TRUE(submit->isEnabled());
    test::UiHarness::click(submit);
    ASSERT_TRUE(QTest::qWaitFor([] { return !drawer()->isPresented(); }, 30000));
    const std::string& searched = searchFacet(shell).state().submittedSearchText;
    EXPECT_EQ(comparable(searched), expected) << searched;
    // Written as the locale asks: a zh-CN query has no traditional forms left, an English one no Han at all.
    if (std::string(query.speechLocale) == "zh-CN") {
        EXPECT_TRUE(hasHan(searched)) << searched;
        EXPECT_EQ(speech::toSimplifiedChinese(searched), searched);
    } else {
        EXPECT_FALSE(hasHan(searched)) << searched;
    }
    auto* actions = test::UiHarness::find<GlobalActionsView>("global.actions");
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->lineEdit()->text().toStdString(), searched);
    QTest::qWait(1000);  // the field's move to the results page animates
    test::UiHarness::settle();
    harness.grab("dictation-app", std::string("searched-light-") + query.name);
    harness.setAppearance(ThemeAppearance::dark);
    test::UiHarness::settle();
    harness.grab("dictation-app", std::string("searched-dark-") + query.name);
}

INSTANTIATE_TEST_SUITE_P(Queries, AppVoiceSearch,
                         ::testing::Values(Query{"zh", "zh-photos.wav", "给我看海边旅行的照片", "zh-Hans-CN", "zh-CN"},
                                           Query{"en", "en-budget.wav", "Open the budget spreadsheet for this year.", "en-US", "en-US"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaril::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // CTest lists the cases before the fixture that fetches the model has run: listing needs no model,
    // no sound server and no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    tessaril::test::SoundServer::startShared();
    int status = 0;
    {
        QApplication application(argc, argv);
        tessaril::ui::installInterfaceFont();
        tessaril::ui::findCachedModel();
        // As main installs it: the one recogniser over the process-wide download centre the shell uses.
        tessaril::SpeechInputDependencies::installDefault(
            {tessaril::makeOnDeviceRecognizer([]() -> tessaril::models::DownloadCenter& { return tessaril::models::DownloadCenter::shared(); }),
             {},
             nullptr});
        tessaril::ui::registerVoiceSearch();
        status = RUN_ALL_TESTS();
        tessaril::SpeechInputDependencies::installDefault({});
    }
    tessaril::test::SoundServer::endTestProcess(status);
}
