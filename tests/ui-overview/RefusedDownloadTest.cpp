// The shell as the app builds it (the shipped catalog, the shared download centre, the real model runners)
// over a loopback hub that refuses the pinned models with 403: what the model card, the install dialogs and the
// failure drawer tell the user, the licence name the card shows, and the card's Retry, which shows the attempt running
// and keeps the card and its controls while the centre publishes.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "models/DownloadCenter.hpp"
#include "models/ModelSourceError.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/models/ModelTestSupport.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsFailureDrawer.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Status = models::DownloadArtifactStatus;

const std::string kSummary = "mlx-community/Qwen3-1.7B-4bit";
const std::string kEmbedding = "mlx-community/multilingual-e5-small-mlx";
const std::string kRecognition = "openai/whisper-small";

std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

template <typename T = QWidget>
T* shownChild(QWidget* root, const char* name) {
    if (!root) return nullptr;
    for (auto* child : root->findChildren<T*>(name))
        if (child->isVisibleTo(root)) return child;
    return nullptr;
}

struct Language {
    const char* setting;
    const char* suffix;
};

class RefusedDownload : public ::testing::TestWithParam<Language> {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        environment.set("CURL_CA_BUNDLE", hub.caPath());
        // The hub answers every listing and every file with 403, as a hub does for gated or blocked models.
        hub.setRules(json::array({{{"api", true}, {"status", 403}, {"body", "Container policy allows only some models"}},
                                  {{"status", 403}}}));
        hub.clearLog();
        auto settings = platform::SettingsStore::standard();
        settings->set("appLanguage", "en-US");
        settings->set("tessaril.models.huggingFaceBaseURL", hub.httpsBase());
        settings->set("tessaril.models.modelScopeBaseURL", hub.httpsBase());
        // The process-wide centre takes its hubs from these settings on first use (one hub serves the whole run).
        ASSERT_EQ(models::DownloadCenter::shared().configuration().hubs.huggingFaceBase, hub.httpsBase());
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(store);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->maintenanceFinished; }, 60'000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->dependencyDownloadSnapshots().empty(); }, 10'000));
    }
    void TearDown() override {
        view.reset();
        // The process-wide centre outlives this vault: its automatic retries must not fire into the next test.
        if (shell)
            for (const auto& snapshot : shell->dependencyDownloadSnapshots())
                models::DownloadCenter::shared().requestControl(snapshot.id, Status::stopped);
        // Every artifact of the centre, also one this vault's list no longer shows, so that no retry of this
        // test's refused requests is still due when the process ends.
        for (const auto& snapshot : models::DownloadCenter::shared().sortedSnapshots())
            models::DownloadCenter::shared().requestControl(snapshot.id, Status::stopped);
        if (shell) shell->teardown();
        shell.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    std::optional<models::DownloadArtifactSnapshot> published(const std::string& id) {
        for (const auto& snapshot : shell->dependencyDownloadSnapshots())
            if (snapshot.id == id) return snapshot;
        return std::nullopt;
    }
    QWidget* card(const std::string& id) {
        return view->findChild<QWidget*>(QString::fromStdString("dependency.card." + id));
    }
    QString errorText(const std::string& id) {
        auto* error = shownChild<QLabel>(card(id), "dependency.error");
        return error ? error->accessibleName() : QString();
    }
    // A picture of `widget` as its page paints it (the page's ground behind it).
    void picture(const std::string& name, QWidget* page, QWidget* widget = nullptr) {
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        const QRect area = widget ? QRect(widget->mapTo(page, QPoint()), widget->size()) : page->rect();
        ASSERT_TRUE(page->grab(area).save(QString::fromStdString((folder / (name + ".png")).string())));
    }
    // Pictures in both looks, each of a page made in that look, as the page registry makes it.
    void picturesInBothLooks(const std::string& name, bool withDrawer) {
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            ui::AnalyticsPageView page(*shell);
            page.resize(1100, 2400);
            page.show();
            QTest::qWait(30);
            if (withDrawer) {
                page.openFailureDrawer();
                ASSERT_TRUE(QTest::qWaitFor([&] { return page.isFailureDrawerPresented(); }, 10'000));
            }
            auto* shown = withDrawer ? static_cast<QWidget*>(&page.drawer())
                                     : page.findChild<QWidget*>(QString::fromStdString("dependency.card." + kSummary));
            ASSERT_TRUE(shown);
            picture(name + (appearance == ui::ThemeAppearance::light ? "-light" : "-dark"), &page, shown);
        }
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }

    test::LoopbackHub& hub = test::LoopbackHub::shared();
    test::TempDir root{"refused-download"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::AnalyticsPageView> view;
};

// One language per run: the pictures of each are taken in a process that has not switched looks before.
TEST_P(RefusedDownload, EveryPlaceSaysTheHubRefusedTheModelAndRetryShowsItsAttempt) {
    const Language language = GetParam();
    {
        platform::SettingsStore::standard()->set("appLanguage", language.setting);
        hub.clearLog();
        view = std::make_unique<ui::AnalyticsPageView>(*shell);
        view->resize(1100, 2400);
        view->show();
        const std::string refusal = models::hubRefusalMessage(403, kSummary);
        ASSERT_NE(refusal.find(kSummary), std::string::npos);
        ASSERT_NE(refusal.find("403"), std::string::npos);

        // The summary model's install dialog: the inspector's line and the window alert.
        shell->installSummaryModel();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !shell->isInstallingSummaryModel(); }, 30'000));
        EXPECT_EQ(shell->summaryModelInstallError(), refusal);
        ASSERT_TRUE(shell->activePresentation());
        EXPECT_EQ(shell->activePresentation()->title, text("无法安装本地摘要模型"));
        EXPECT_EQ(shell->activePresentation()->message, refusal);
        shell->activePresentation = std::nullopt;

        // The card says the same. The shipped entry of the model pins no file list, so the card names no
        // licence for it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return errorText(kSummary).toStdString() == refusal; }, 10'000))
            << errorText(kSummary).toStdString();
        EXPECT_EQ(shownChild<QLabel>(card(kSummary), "dependency.licenseName")->text(), "—");
        EXPECT_EQ(published(kSummary)->status, Status::failed);
        EXPECT_TRUE(hub.requestsFor("safetensors").empty()) << "nothing is fetched without a trusted file list";

        // The embedding model's install dialog.
        shell->installEmbeddingModel(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shell->activePresentation().has_value(); }, 30'000));
        EXPECT_EQ(shell->activePresentation()->title, text("无法安装本地语义检索模型"));
        EXPECT_EQ(shell->activePresentation()->message, models::hubRefusalMessage(403, kEmbedding));
        shell->activePresentation = std::nullopt;

        // The voice model ships its file list: both hubs refuse every attempt of the source probe, which then
        // finds no available source, and the snapshot's last error says so.
        shell->startOrResumeRecognitionModelDownload();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const auto snapshot = published(kRecognition);
                return snapshot && snapshot->status == Status::failed &&
                       snapshot->lastError == text("两个下载源均暂不可用，请检查网络后重试。");
            },
            60'000))
            << published(kRecognition)->lastError.value_or("-");

        // The failure drawer lists the refused download under its model; its texts come from the download code.
        auto* error = shownChild<QLabel>(card(kSummary), "dependency.error");
        ASSERT_TRUE(error);
        const int loads = view->failureLoads();
        QTest::mouseClick(error, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->failureLoads() > loads; }, 10'000));
        bool listed = false;
        for (const auto& failure : view->drawer().failures()) {
            if (failure.id != "download-" + kSummary) continue;
            listed = true;
            EXPECT_EQ(failure.message, refusal);
            EXPECT_EQ(failure.errorCode, "E80001");
        }
        EXPECT_TRUE(listed);
        view->closeFailureDrawer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->drawer().isVisible(); }, 5'000));

        // Retry: the hub now takes its time to refuse, so the attempt can be seen running. The card and its Retry
        // stay the same widgets through every state the centre publishes.
        hub.setRules(json::array({{{"api", true}, {"delayMs", 1500}, {"status", 403}}, {{"status", 403}}}));
        QPointer<QWidget> summaryCard = card(kSummary);
        QPointer<QAbstractButton> retry = shownChild<QAbstractButton>(summaryCard, "dependency.primary");
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->text().toStdString(), text("重试"));
        QTest::mouseClick(retry, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownChild(summaryCard, "dependency.pause") != nullptr; }, 10'000))
            << "the retry shows its attempt with its progress and Pause";
        const auto status = shownChild<QLabel>(summaryCard, "dependency.status")->text().toStdString();
        EXPECT_TRUE(status == text("排队中") || status == text("下载中")) << status;
        picture(std::string("refused-download-retrying-") + language.suffix, view.get(), summaryCard);
        ASSERT_TRUE(QTest::qWaitFor([&] { return published(kSummary)->status == Status::failed; }, 30'000));
        QTest::qWait(50);
        EXPECT_TRUE(summaryCard && retry) << "a publication replaced the card or its Retry";
        EXPECT_EQ(card(kSummary), summaryCard.data());
        EXPECT_EQ(errorText(kSummary).toStdString(), refusal);
        EXPECT_EQ(shownChild<QAbstractButton>(summaryCard, "dependency.primary"), retry.data());
        picturesInBothLooks(std::string("refused-download-card-") + language.suffix, false);
        picturesInBothLooks(std::string("refused-download-drawer-") + language.suffix, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, RefusedDownload,
                         ::testing::Values(Language{"en-US", "en"}, Language{"zh-Hans-CN", "zh"},
                                           Language{"zh-Hant-TW", "zhHant"}),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.suffix); });

}  // namespace
}  // namespace tessaril
