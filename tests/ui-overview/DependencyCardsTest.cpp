// The overview page's model cards, offscreen, over a real vault and its own download centre (nothing
// installed): the card values (status words, download time, licence name from a catalog, link target,
// primary action, verification case), the blocks each status shows, a deep verification from the page that
// fails and leads to the repair confirmation, the source menu's confirmation, and pictures.

#include <gtest/gtest.h>

#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <unicode/locid.h>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AnalyticsPageView.hpp"
#include "ui/overview/DependencyModelsSection.hpp"
#include "ui/overview/DependencyValues.hpp"
#include "ui/overview/OverviewValues.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using namespace ui::overview;
using Status = models::DownloadArtifactStatus;
using Snapshot = models::DownloadArtifactSnapshot;

// Looks the key up in the language set at the moment of the call, so an expected value follows the
// appLanguage setting in force. The Chinese strings passed in are the keys of the string table,
// whatever language comes out.
std::string text(const char* key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Fills in the fields that a card needs to be identified; sizes, dates, errors and source choices
// keep their defaults until a test sets them. The id doubles as the model ID, and the source is
// written without a scheme, the form that sourceLinkTarget completes with https.
Snapshot snapshot(const std::string& id, const std::string& name, Status status) {
    Snapshot value;
    value.id = id;
    value.modelID = id;
    value.name = name;
    value.version = "3b1b1768";
    value.source = "huggingface.co/" + id;
    value.status = status;
    return value;
}

// The ids matter beyond telling the cards apart: a model that is not installed gets a start button
// under the speech id but no primary button under the summary id, and the speech card is titled as
// optional.
const std::string kSpeech = "Qwen/Qwen3-TTS-12Hz-0.6B-Base";
const std::string kEmbedding = "mlx-community/multilingual-e5-small-mlx";
const std::string kSummary = "mlx-community/Qwen3-1.7B-4bit";
const std::string kVision = "mlx-community/Qwen3-VL-2B-Instruct-4bit";

// Cards are fed by hand through shell->dependencyDownloadSnapshots, while verification and repair
// go to the download centre. A test can therefore show a state that the centre does not share. The
// members point at one another without owning: the view holds the shell, the shell the centre, the
// centre the store.
class DependencyCards : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment comes first, so that the settings store and the vault are first used by
        // this test with the sandbox paths already in place.
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        center = std::make_unique<models::DownloadCenter>();
        // The definitions passed here give the centre its list of models, which is why
        // center->snapshot(kEmbedding) can be dereferenced later in a vault where nothing was
        // downloaded. The store goes in as a raw pointer and has to outlive the centre.
        center->restore(store->modelsURL() / "download-center-v1.json",
                        models::DownloadCenter::artifactDefinitions(store->modelsURL()), store.get());
        // A plain pointer: the shell does not keep the centre alive, so the centre may go only
        // after the shell.
        shell->downloadCenterOverride = center.get();
    }
    void TearDown() override {
        // Users go before what they use: the page refers to the shell, the shell points at the
        // centre, and the centre was given the store. Resetting the centre or the store earlier
        // would leave dangling pointers during the destructors above it.
        view.reset();
        shell.reset();
        center.reset();
        store.reset();
        // The appearance is shared by the whole process and the picture test ends in the dark one,
        // so it is put back for whichever test runs next. The language needs no such step here
        // because SetUp writes it again.
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    ui::DependencyModelsSection& open(QSize size = {1100, 1600}) {
        // A second call destroys the previous page once the new one is built, so a section
        // reference or card pointer from an earlier open() must not be used afterwards.
        view = std::make_unique<ui::AnalyticsPageView>(*shell);
        view->resize(size);
        view->show();
        QTest::qWait(30);
        return view->dependencies();
    }
    // Searches the page made by open(), which must have been called, and gives null when the model
    // has no card. A section built on its own, as in the copy test, is not reached from here.
    QWidget* card(const std::string& id) { return view->findChild<QWidget*>(QString::fromStdString("dependency.card." + id)); }
    // The card keeps its widgets and hides what its state does not show: "shown" is what a person sees.
    template <typename T = QWidget>
    static T* shownChild(QWidget* root, const QString& name) {
        // Accepting null lets a call such as shownChild(card(id), ...) end in a failed expectation
        // instead of a crash when the card is missing.
        if (!root) return nullptr;
        for (auto* child : root->findChildren<T*>(name))
            if (child->isVisibleTo(root)) return child;
        return nullptr;
    }
    static QString labelText(QWidget* root, const char* name) {
        auto* label = shownChild<QLabel>(root, name);
        // The marker stands for a label that is absent or hidden. It keeps a failure readable, and
        // tests also compare with it on purpose to say that a block must not be there.
        return label ? label->text() : QString("<none>");
    }
    static QString buttonText(QWidget* root, const char* name) {
        auto* button = shownChild<QAbstractButton>(root, name);
        return button ? button->text() : QString("<none>");
    }
    void settle() {
        // Several short turns of the event loop rather than one, so that work posted during one
        // turn can run in the next before the test looks at the widgets.
        for (int i = 0; i < 3; ++i) QTest::qWait(5);
    }
    void picture(const std::string& name, QWidget* widget) {
        // Pictures go into the source tree and not into the temporary vault, so they remain after
        // the test; a later run overwrites those of the same name.
        const auto folder = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts";
        fs::create_directories(folder);
        QTest::qWait(30);
        // A failed assertion leaves this helper but not the test that called it, so the remaining
        // pictures are still attempted.
        ASSERT_TRUE(widget->grab().save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    // Declared first and therefore destroyed last: the directory outlives the environment, the
    // store and the centre that work inside it.
    test::TempDir root{"dependency-cards"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    std::unique_ptr<models::DownloadCenter> center;
    std::unique_ptr<AppShellState> shell;
    std::unique_ptr<ui::AnalyticsPageView> view;
};

TEST_F(DependencyCards, ValuesFollowTheStatusTheCatalogAndTheResults) {
    struct StatusCase {
        Status status;
        const char* header;
        const char* time;
    };
    for (const auto& c : std::vector<StatusCase>{{Status::notInstalled, "未下载", "—"}, {Status::queued, "排队中", "等待中"},
                                                 {Status::downloading, "下载中", "下载中"}, {Status::verifying, "正在校验", "正在校验…"},
                                                 {Status::paused, "已暂停", "已暂停"}, {Status::stopped, "已停止", "已停止"},
                                                 {Status::installed, "已就绪", "—"}, {Status::failed, "失败", "失败"}}) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(dependencyStatusLabel(c.status), c.header);
        const auto value = snapshot(kSummary, "Qwen3-1.7B", c.status);
        // The two states without a running or broken-off download show a dash, here also for an
        // installed model because this snapshot has no downloadedAt. The other six show their own
        // words, looked up through the string table.
        EXPECT_EQ(dependencyDownloadTimeText(value), c.status == Status::notInstalled || c.status == Status::installed
                                                         ? std::string("—")
                                                         : text(c.time));
    }
    auto installed = snapshot(kSummary, "Qwen3-1.7B", Status::installed);
    // Seconds since the epoch for midnight UTC at the start of 1 January 2026.
    installed.downloadedAt = models::TimePoint(std::chrono::seconds(1'767'225'600));
    EXPECT_NE(dependencyDownloadTimeText(installed), "—");
    EXPECT_NE(dependencyDownloadTimeText(installed).find("2026"), std::string::npos);
    {
        // A session with empty locale variables (ICU's root locale) writes the date as en-US, not "2026 M01 1".
        const icu::Locale saved = icu::Locale::getDefault();
        // The default locale belongs to the whole process, so the saved one is restored before the
        // expectations run. ICU calls do nothing when handed a code that already reports a
        // failure, so it has to start at U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale::getRoot(), status);
        const auto root = dependencyDownloadTimeText(installed);
        icu::Locale::setDefault(icu::Locale::getUS(), status);
        const auto us = dependencyDownloadTimeText(installed);
        icu::Locale::setDefault(saved, status);
        EXPECT_EQ(root, us);
        // The moment lies on a year boundary in UTC; the local date is still 31 December in zones
        // west of it, so either month is accepted.
        EXPECT_TRUE(us.find("Jan") != std::string::npos || us.find("Dec") != std::string::npos) << us;
    }

    // Only the first catalog entry of a model counts, and only when it is complete.
    const std::string digest(64, 'a');
    // The digest is 64 hexadecimal digits, the length of a SHA-256, so that no entry falls out
    // over its checksum's form. The entries then differ in what is under test: the file list and
    // the order.
    const auto catalog = models::ModelCatalog::parse(R"([
      {"modelID":"a/one","revision":"r","huggingFaceRevision":"r","modelScopeRevision":"m","licenseName":"first",
       "files":[{"path":"config.json","size":10,"sha256":")" + digest + R"("}],"legalDocuments":[]},
      {"modelID":"a/one","revision":"r","huggingFaceRevision":"r","modelScopeRevision":"m","licenseName":"second",
       "files":[{"path":"model.safetensors","size":10,"sha256":")" + digest + R"("}],"legalDocuments":[]},
      {"modelID":"a/two","revision":"r","huggingFaceRevision":"r","modelScopeRevision":"m","licenseName":"apache-2.0",
       "files":[{"path":"model.safetensors","size":10,"sha256":")" + digest + R"("}],"legalDocuments":[]},
      {"modelID":"a/three","revision":"r","huggingFaceRevision":"r","modelScopeRevision":"m","licenseName":"mit",
       "files":[{"path":"model.safetensors","size":10,"sha256":")" + digest + R"("},{"path":"../x","size":1,"sha256":")" + digest + R"("}],
       "legalDocuments":[]},
      {"modelID":"a/listed","revision":"r","huggingFaceRevision":"r","modelScopeRevision":"m","licenseName":"bsd-3-clause",
       "files":[],"legalDocuments":[]}])");
    // The first a/one entry lists just config.json and no weights. The second would qualify but is
    // not consulted, so the answer is a dash rather than "second".
    EXPECT_EQ(trustedLicenseName("a/one", catalog), "—");
    EXPECT_EQ(trustedLicenseName("a/listed", catalog), "—") << "an entry without a file list names no licence";
    EXPECT_EQ(trustedLicenseName("a/two", catalog), "apache-2.0");
    // Compared with a/two, this entry adds a file whose path climbs out of the model's folder.
    // That one path costs the whole entry its licence name, although the weights file beside it is
    // well formed.
    EXPECT_EQ(trustedLicenseName("a/three", catalog), "—");
    EXPECT_EQ(trustedLicenseName("a/missing", catalog), "—");

    EXPECT_EQ(sourceLinkTarget("huggingface.co/a/b"), "https://huggingface.co/a/b");
    EXPECT_EQ(sourceLinkTarget("https://modelscope.cn/a/b"), "https://modelscope.cn/a/b");

    // The primary button and the verification case.
    auto deepFailure = snapshot(kSummary, "Qwen3-1.7B", Status::failed);
    // The two failures differ in nothing but lastError, so this message alone marks a failure as
    // one found by deep verification. It is built with text() and so depends on the language being
    // the same when it is recognised.
    deepFailure.lastError = text("深度校验未通过。可再次校验或立即修复模型。");
    auto plainFailure = snapshot(kSummary, "Qwen3-1.7B", Status::failed);
    plainFailure.lastError = "network down";
    struct ActionCase {
        Snapshot value;
        std::map<std::string, bool> results;
        std::optional<PrimaryDownloadButton> primary;
    };
    // The map holds finished verifications by model ID, false meaning failed. Either such a false
    // or the recorded deep failure message takes away the retry button, since the verification row
    // then offers the repair. A plain failure with an empty map keeps its retry.
    const std::vector<ActionCase> actions{
        {snapshot(kSpeech, "Qwen3-TTS-0.6B", Status::notInstalled), {}, PrimaryDownloadButton{"开始下载", ModelDownloadAction::start}},
        {snapshot(kSummary, "Qwen3-1.7B", Status::notInstalled), {}, std::nullopt},
        {snapshot(kSummary, "Qwen3-1.7B", Status::stopped), {}, PrimaryDownloadButton{"开始下载", ModelDownloadAction::start}},
        {snapshot(kSummary, "Qwen3-1.7B", Status::paused), {}, PrimaryDownloadButton{"继续", ModelDownloadAction::resume}},
        {snapshot(kSummary, "Qwen3-1.7B", Status::installed), {}, std::nullopt},
        {plainFailure, {}, PrimaryDownloadButton{"重试", ModelDownloadAction::retry}},
        {plainFailure, {{kSummary, false}}, std::nullopt},
        {deepFailure, {}, std::nullopt},
    };
    for (const auto& c : actions) EXPECT_EQ(primaryDownloadButton(c.value, c.results), c.primary) << c.value.name;
    const std::set<std::string> running{kSummary};
    // Order of precedence: a running check hides an earlier result, a stored result comes next,
    // then the failure on the snapshot's record, and with none of these the model counts as not
    // checked.
    EXPECT_EQ(verificationRowCase(installed, running, {{kSummary, true}}), VerificationRowCase::running);
    EXPECT_EQ(verificationRowCase(installed, {}, {{kSummary, true}}), VerificationRowCase::passed);
    EXPECT_EQ(verificationRowCase(installed, {}, {{kSummary, false}}), VerificationRowCase::failed);
    EXPECT_EQ(verificationRowCase(deepFailure, {}, {}), VerificationRowCase::failed);
    EXPECT_EQ(verificationRowCase(installed, {}, {}), VerificationRowCase::notChecked);
    EXPECT_TRUE(hasDeepFailureOnRecord(deepFailure));
    EXPECT_FALSE(hasDeepFailureOnRecord(plainFailure));
    // A stored pass does not bring the row back while the model is queued again. For a failed
    // model the row depends on the failure being a deep one.
    EXPECT_FALSE(showsVerificationRow(snapshot(kSummary, "x", Status::queued), {}, {{kSummary, true}}));
    EXPECT_FALSE(showsVerificationRow(plainFailure, {}, {}));
    EXPECT_TRUE(showsVerificationRow(deepFailure, {}, {}));
}

TEST_F(DependencyCards, EachStatusShowsItsBlocks) {
    auto& section = open();
    // The page was opened before any snapshot was set, so this sees the empty state; the
    // assignment below then has to reach a page that is already on screen.
    EXPECT_EQ(labelText(&section, "analytics.dependencies.empty").toStdString(), text("暂无依赖模型"));
    auto queued = snapshot(kSummary, "Qwen3-1.7B", Status::queued);
    // 0.427 is 42.7 %, which the card rounds to 43 %. The total size is left unset, so the sizes
    // line has to say that it is unknown although bytes were already received.
    queued.fractionCompleted = 0.427;
    queued.downloadedBytes = 1'000'000;
    auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    installed.fingerprint = "f1e2d3";
    installed.totalBytes = 470'000'000;
    auto deepFailure = snapshot(kVision, "Qwen3-VL-2B", Status::failed);
    deepFailure.lastError = text("深度校验未通过。可再次校验或立即修复模型。");
    auto speech = snapshot(kSpeech, "Qwen3-TTS-0.6B", Status::notInstalled);
    // Changing the source takes over the status line, which would otherwise read "未下载", and it
    // locks the licence retry and the source menu; the start button stays.
    speech.isChangingSource = true;
    speech.licenseReady = false;
    shell->dependencyDownloadSnapshots = {installed, queued, speech, deepFailure};
    settle();

    // Queued: progress, sizes with an unknown total, percentage, pause; no licence and no action row.
    auto* queuedCard = card(kSummary);
    ASSERT_TRUE(queuedCard);
    EXPECT_EQ(labelText(queuedCard, "dependency.status").toStdString(), text("排队中"));
    EXPECT_TRUE(shownChild(queuedCard, "dependency.progress"));
    EXPECT_NE(labelText(queuedCard, "dependency.sizes").toStdString().find(text("大小未知")), std::string::npos);
    EXPECT_EQ(labelText(queuedCard, "dependency.percent"), "43%");
    EXPECT_EQ(buttonText(queuedCard, "dependency.pause").toStdString(), text("暂停"));
    EXPECT_FALSE(shownChild(queuedCard, "dependency.license"));
    EXPECT_FALSE(shownChild(queuedCard, "dependency.actions"));

    // Installed: licence, folder and details but no primary button, "立即校验"; details add four rows.
    auto* installedCard = card(kEmbedding);
    ASSERT_TRUE(installedCard);
    EXPECT_EQ(labelText(installedCard, "dependency.title").toStdString(), text("依赖模型"));
    EXPECT_EQ(buttonText(installedCard, "dependency.license").toStdString(), text("查看许可"));
    EXPECT_EQ(buttonText(installedCard, "dependency.primary"), "<none>");
    EXPECT_EQ(buttonText(installedCard, "dependency.verify").toStdString(), text("立即校验"));
    // Object names of detail rows contain the translated label, so a lookup has to translate as
    // well. "Model ID" is the exception among the rows looked up here and is the same in both
    // languages.
    EXPECT_FALSE(shownChild(installedCard, QString::fromStdString("dependency.row." + text("清单指纹"))));
    section.toggleDetails(kEmbedding);
    settle();
    installedCard = card(kEmbedding);
    EXPECT_TRUE(shownChild(installedCard, "dependency.row.Model ID"));
    EXPECT_TRUE(shownChild(installedCard, QString::fromStdString("dependency.row." + text("清单指纹"))));
    EXPECT_EQ(buttonText(installedCard, "dependency.details").toStdString(), text("隐藏技术详情"));

    // Speech: optional title, changing source, licence retry disabled, source menu disabled, "开始下载".
    auto* speechCard = card(kSpeech);
    ASSERT_TRUE(speechCard);
    EXPECT_EQ(labelText(speechCard, "dependency.title").toStdString(), text("依赖模型（可选）"));
    EXPECT_EQ(labelText(speechCard, "dependency.status").toStdString(), text("正在切换来源…"));
    auto* licence = shownChild<QAbstractButton>(speechCard, "dependency.license");
    ASSERT_TRUE(licence);
    EXPECT_EQ(licence->text().toStdString(), text("重试获取许可"));
    EXPECT_FALSE(licence->isEnabled());
    EXPECT_FALSE(speechCard->findChild<QToolButton*>("dependency.sourceMenu")->isEnabled());
    EXPECT_EQ(buttonText(speechCard, "dependency.primary").toStdString(), text("开始下载"));

    // A deep failure: no error link, no retry; the verification row offers repair.
    auto* failedCard = card(kVision);
    ASSERT_TRUE(failedCard);
    // lastError is filled in, yet the error line stays away because the verification row already
    // tells of a deep failure. A failure with another message does show the line, as the keyboard
    // test relies on.
    EXPECT_FALSE(shownChild(failedCard, "dependency.error"));
    EXPECT_EQ(buttonText(failedCard, "dependency.primary"), "<none>");
    EXPECT_EQ(labelText(failedCard, "dependency.verification.state").toStdString(), text("校验未通过"));
    EXPECT_EQ(buttonText(failedCard, "dependency.repair").toStdString(), text("立即修复"));
}

// The expanded file-count row is labelled with the string table's "文件", which English reads in the singular,
// unlike the page's files tile.
TEST_F(DependencyCards, TheFileCountRowUsesTheFileLabel) {
    platform::SettingsStore::standard()->set("appLanguage", "en");
    auto& section = open();
    auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    installed.fileCount = 12345;
    shell->dependencyDownloadSnapshots = {installed};
    section.toggleDetails(kEmbedding);
    settle();
    auto* installedCard = card(kEmbedding);
    ASSERT_TRUE(installedCard);
    const auto label = QString::fromStdString(L10n::localizedString("文件", "en"));
    // Pins the table's word first: the row is found by this label, so a changed translation fails
    // here with a clear reason and not as a missing row.
    ASSERT_EQ(label, "File");
    auto* row = shownChild(installedCard, "dependency.row." + label);
    ASSERT_TRUE(row);
    auto* value = row->findChild<QLabel*>("dependency.value");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->accessibleName().toStdString(), groupedInteger(12345));
    EXPECT_FALSE(shownChild(installedCard, "dependency.row.Files"));
}

TEST_F(DependencyCards, AFailedVerificationLeadsToTheRepairConfirmation) {
    auto& section = open();
    // The vault's download centre has nothing installed: the deep verification fails.
    const auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    // The card believes this snapshot and offers the check, while the check itself asks the
    // centre, which has no such files. That gap is what makes the failure certain without damaging
    // a real model.
    shell->dependencyDownloadSnapshots = {installed};
    settle();
    auto* verify = shownChild<QAbstractButton>(card(kEmbedding), "dependency.verify");
    ASSERT_TRUE(verify);
    QTest::mouseClick(verify, Qt::LeftButton);
    // Read before the event loop turns again: the click itself must mark the model as being
    // checked, which is what lets a second start be refused.
    EXPECT_EQ(section.validatingIDs().count(kEmbedding), 1u);
    settle();
    // The check runs in the background and may be over before settle() returns, so either the
    // running text or a finished result is right at this point.
    EXPECT_TRUE(labelText(card(kEmbedding), "dependency.verification.state").toStdString() == text("正在校验…") ||
                section.validationResults().count(kEmbedding));
    // A second click while it runs starts nothing.
    section.startVerification(kEmbedding);
    // An assertion and not an expectation, because at() on the next line throws when the result
    // never arrived.
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.validationResults().count(kEmbedding) > 0; }, 30'000));
    EXPECT_FALSE(section.validationResults().at(kEmbedding));
    settle();
    EXPECT_EQ(labelText(card(kEmbedding), "dependency.verification.state").toStdString(), text("校验未通过"));

    // Repair: the folder check answers first (no folder here), then the confirmation; cancel repairs nothing.
    auto* repair = shownChild<QAbstractButton>(card(kEmbedding), "dependency.repair");
    ASSERT_TRUE(repair);
    QTest::mouseClick(repair, Qt::LeftButton);
    // The counter goes up when the folder check has answered. Waiting for it, rather than for a
    // fixed time, guarantees that the wording of the prompt was chosen from the answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.repairChecks() == 1; }, 30'000));
    auto* prompt = section.repairPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->text().toStdString(), text("立即修复模型？"));
    EXPECT_EQ(prompt->informativeText().toStdString(), text("模型目录不存在，Tessaril 将重新下载一份完整模型。是否继续？"));
    QTest::mouseClick(prompt->findChild<QAbstractButton*>("dependency.repairPrompt.cancel"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(section.repairPrompt());
    // The failed check is on the centre's record; a repair would have cleared it.
    EXPECT_EQ(center->snapshot(kEmbedding)->status, Status::failed);
    EXPECT_EQ(center->snapshot(kEmbedding)->lastError, text("深度校验未通过。可再次校验或立即修复模型。"));

    // A new download of the model drops its result.
    shell->dependencyDownloadSnapshots = {snapshot(kEmbedding, "Multilingual E5-small", Status::queued)};
    settle();
    // A leftover false would do harm later, because primaryDownloadButton withholds the retry from
    // a failed model with such a result, even if the new failure was a mere network error.
    EXPECT_EQ(section.validationResults().count(kEmbedding), 0u);
}

TEST_F(DependencyCards, ABlockedSourceChoiceAsksFirstAndTheCurrentChoiceDoesNothing) {
    auto& section = open();
    auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    installed.selectedSource = models::ModelDownloadSource::huggingFace;
    installed.downloadedBytes = 100;
    shell->dependencyDownloadSnapshots = {installed};
    settle();
    // The snapshot still has its default preference, automatic, so this picks what is already
    // chosen. The next choice names the source that the files really came from, and that too asks
    // nothing.
    section.chooseSource(installed, models::ModelSourcePreference::automatic);
    EXPECT_FALSE(section.sourcePrompt());
    section.chooseSource(installed, models::ModelSourcePreference::huggingFace);
    EXPECT_FALSE(section.sourcePrompt());
    section.chooseSource(installed, models::ModelSourcePreference::modelScope);
    ASSERT_TRUE(section.sourcePrompt());
    EXPECT_EQ(section.sourcePrompt()->informativeText().toStdString(),
              text("将删除此模型的本地文件，并从新的下载源完整下载。使用该模型的功能会暂时等待。是否继续？"));
    QTest::mouseClick(section.sourcePrompt()->findChild<QAbstractButton*>("dependency.sourcePrompt.cancel"), Qt::LeftButton);
    settle();
    EXPECT_FALSE(section.sourcePrompt());
    auto paused = installed;
    paused.status = Status::paused;
    // Without this reset Hugging Face would again be the source in use, and the choice would pass
    // without a prompt. The wording now speaks of stopping a download, since the status is paused
    // and not installed.
    paused.selectedSource.reset();
    section.chooseSource(paused, models::ModelSourcePreference::huggingFace);
    ASSERT_TRUE(section.sourcePrompt());
    EXPECT_EQ(section.sourcePrompt()->informativeText().toStdString(),
              text("将停止此模型的下载，删除已下载内容和断点，并从新的下载源重新开始。是否继续？"));
    // Closes the dialog as a refusal, so neither prompt in this test leads to files being deleted.
    section.sourcePrompt()->reject();
    // The menu lists the three sources; the current one carries the checkmark and the others only their
    // titles, with no check box beside them.
    auto* menu = card(kEmbedding)->findChild<QMenu*>("dependency.sourceMenu.items");
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[1]->text(), "Hugging Face");
    EXPECT_EQ(menu->actions()[2]->text(), "ModelScope");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(menu->actions()[i]->isCheckable()) << i;
        // The mark is an icon on the action. It follows the preference and not the source in use:
        // the first entry, automatic, has it although selectedSource is Hugging Face.
        EXPECT_EQ(!menu->actions()[i]->icon().isNull(), i == 0) << i;
    }
    installed.sourcePreference = models::ModelSourcePreference::modelScope;
    shell->dependencyDownloadSnapshots = {installed};
    settle();
    // The same menu pointer is used after the new snapshot, so the mark must move within the
    // existing menu. selectedSource has not changed; the preference alone moves it from entry 0 to
    // entry 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(!menu->actions()[i]->icon().isNull(), i == 2) << i;
}

// The source row links every valid address, also one without a host, and says "自动选择" only for an empty
// source or one that makes no valid address.
TEST_F(DependencyCards, TheSourceRowLinksEveryValidAddress) {
    auto& section = open();
    struct Case {
        const char* source;
        bool linked;
    };
    // All five cases use one model ID, so a single card has to switch from the link to the plain
    // text as the source changes. A bare path counts as valid without a host; spaces in the host
    // part do not.
    for (const Case c : {Case{"huggingface.co/mlx-community/model", true}, Case{"https://modelscope.cn/models/x", true},
                         Case{"/models/local-copy", true}, Case{"", false}, Case{"hub with spaces/x", false}}) {
        auto value = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
        value.source = c.source;
        shell->dependencyDownloadSnapshots = {value};
        settle();
        auto* row = card(kEmbedding);
        ASSERT_TRUE(row) << c.source;
        auto* link = shownChild<QAbstractButton>(row, "dependency.sourceLink");
        EXPECT_EQ(link != nullptr, c.linked) << c.source;
        if (link) EXPECT_TRUE(link->toolTip().isEmpty()) << "the link's text is its own; it has no tooltip";
        auto* automatic = shownChild(row, "dependency.sourceAutomatic");
        // Link and automatic text exclude each other, and one of them must be present, so an
        // unusable source does not leave the row blank.
        EXPECT_EQ(automatic != nullptr, !c.linked) << c.source;
        if (automatic) EXPECT_EQ(labelText(row, "dependency.sourceAutomatic").toStdString(), text("自动选择"));
    }
    (void)section;
}

TEST_F(DependencyCards, CopyFeedbackLastsFromTheFirstCopyOfAValue) {
    platform::FakeClock clock;
    // Built apart from the page so that it runs on the fake clock. The clock is declared first and
    // so outlives the section, and both are gone before TearDown resets the shell.
    ui::DependencyModelsSection section(*shell, clock);
    auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    installed.fingerprint = "f1e2d3";
    shell->dependencyDownloadSnapshots = {installed};
    section.toggleDetails(kEmbedding);
    section.resize(500, 700);
    section.show();
    settle();
    section.copyValue("f1e2d3");
    EXPECT_EQ(QApplication::clipboard()->text(), "f1e2d3");
    EXPECT_TRUE(section.showsCopied("f1e2d3"));
    // The feedback is kept per copied value: the model ID has a copy button of its own, and that
    // one must not light up too.
    EXPECT_FALSE(section.showsCopied(kEmbedding));
    settle();
    bool checkShown = false;
    for (auto* button : section.findChildren<QToolButton*>("dependency.copy"))
        checkShown = checkShown || button->property("copied").toBool();
    EXPECT_TRUE(checkShown);
    // A second copy 0.6 s later does not move the end: 1.2 s after the first the mark is gone.
    clock.advance(std::chrono::milliseconds(600));
    section.copyValue("f1e2d3");
    clock.advance(std::chrono::milliseconds(650));
    // By now 600 + 650 = 1250 ms have passed since the first copy, beyond the 1200 ms limit, but
    // just 650 ms since the second. Had the second copy restarted the time, the mark would still
    // be there.
    EXPECT_FALSE(section.showsCopied("f1e2d3"));
}

TEST_F(DependencyCards, AnOpenSourceMenuSurvivesNewSnapshotsWhileTheCardFollowsThem) {
    auto& section = open();
    auto downloading = snapshot(kEmbedding, "Multilingual E5-small", Status::downloading);
    downloading.fractionCompleted = 0.1;
    shell->dependencyDownloadSnapshots = {downloading};
    settle();
    // A QPointer turns null when its menu is deleted, so the checks below can notice a rebuilt
    // card instead of touching freed memory.
    QPointer<QMenu> menu = card(kEmbedding)->findChild<QMenu*>("dependency.sourceMenu.items");
    ASSERT_TRUE(menu);
    // popup() returns at once, unlike exec(), which would hold the test until the menu closed and
    // leave no chance to send a new snapshot.
    menu->popup(card(kEmbedding)->mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activePopupWidget() == menu; }, 5'000));
    downloading.fractionCompleted = 0.5;
    shell->dependencyDownloadSnapshots = {downloading};
    settle();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(labelText(card(kEmbedding), "dependency.percent"), "50%") << "the card changes under the open menu";
    menu->close();
    settle();
    // Checked again after closing, since a replacement of the card that was merely put off while
    // the menu was open would delete the menu now.
    EXPECT_TRUE(menu) << "the menu belongs to a card that is kept";
    EXPECT_EQ(labelText(card(kEmbedding), "dependency.percent"), "50%");
    (void)section;
}

// Without a mouse: a model's error line takes the Tab focus, says its message and opens the failure drawer
// on Return, as a click does.
TEST_F(DependencyCards, TheErrorLineIsReachedAndRunByTheKeyboard) {
    auto failed = snapshot(kVision, "Qwen3-VL-2B", Status::failed);
    failed.lastError = "The connection to the model hub was reset.";
    auto& section = open();
    int drawers = 0;
    // Replaces the section's callback, so the test counts requests to open the drawer without
    // needing the drawer itself.
    section.openFailureDrawer = [&drawers] { ++drawers; };
    shell->dependencyDownloadSnapshots = {failed};
    settle();
    auto* error = shownChild(card(kVision), "dependency.error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->focusPolicy() & Qt::TabFocus);
    EXPECT_NE(error->accessibleName().toStdString().find("reset"), std::string::npos);
    error->setFocus(Qt::TabFocusReason);
    QTest::keyClick(error, Qt::Key_Return);
    // Exactly one: the press and the release of Return together must count as a single activation.
    EXPECT_EQ(drawers, 1);
}

// A model name too long for its card shrinks to no less than 70 % of its size, and is cut only past that.
TEST_F(DependencyCards, ALongNameShrinksBeforeItIsCut) {
    const std::string longName = "Multilingual E5-small, the long edition";
    auto& section = open({1000, 1600});
    shell->dependencyDownloadSnapshots = {snapshot(kEmbedding, longName, Status::installed)};
    settle();
    auto* name = shownChild<QLabel>(card(kEmbedding), "dependency.name");
    ASSERT_TRUE(name);
    // Measures with the label's own font and changes nothing but the pixel size, so the widths
    // chosen below hold for whatever font the machine provides.
    const auto widthAt = [&](int pixels) {
        QFont font = name->font();
        font.setPixelSize(pixels);
        return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(longName));
    };
    // A width where the name fits at 80 %: smaller than 28, whole.
    card(kEmbedding)->setFixedWidth(static_cast<int>(std::ceil(widthAt(23))) + 32);
    settle();
    // Makes sure that the name really does not fit at full size; otherwise the checks below would
    // say nothing about shrinking.
    ASSERT_LT(name->width(), widthAt(28));
    EXPECT_LT(name->font().pixelSize(), 28);
    // 70 % of 28 is 19.6, so 20 is the smallest whole pixel size that keeps to the limit.
    EXPECT_GE(name->font().pixelSize(), 20);
    EXPECT_EQ(name->text().toStdString(), longName);
    // Narrower than 70 % allow: the smallest size, then cut.
    card(kEmbedding)->setFixedWidth(static_cast<int>(widthAt(20) / 2) + 32);
    settle();
    EXPECT_EQ(name->font().pixelSize(), 20);
    // The cut text is stored in the label itself, ellipsis included, which is why text() no longer
    // returns the full name.
    EXPECT_TRUE(name->text().endsWith(QString::fromUtf8("…"))) << name->text().toStdString();
    EXPECT_LE(QFontMetricsF(name->font()).horizontalAdvance(name->text()), name->width());
    (void)section;
}

// A detail row gives two thirds of its width to the value area; a copy button takes 24 points of it.
TEST_F(DependencyCards, DetailValuesTakeTwoThirdsOfTheirRow) {
    auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    installed.fingerprint = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    auto& section = open({1000, 1600});
    shell->dependencyDownloadSnapshots = {installed};
    section.toggleDetails(kEmbedding);
    settle();
    for (const auto& [row, copies] : std::vector<std::pair<QString, bool>>{
             {"dependency.row.Model ID", true}, {QString::fromStdString("dependency.row." + text("版本")), false},
             {QString::fromStdString("dependency.row." + text("清单指纹")), true}}) {
        auto* line = shownChild(card(kEmbedding), row);
        ASSERT_TRUE(line) << row.toStdString();
        auto* value = line->findChild<QLabel*>("dependency.value");
        const int area = line->width() * 2 / 3;
        // Whole-number arithmetic, as in the layout. In a row 300 wide the area is 200: a plain
        // value gets 200 and ends at 300, one with a copy button gets 176 and ends at 276.
        EXPECT_EQ(value->width(), area - (copies ? 24 : 0)) << row.toStdString();
        // QRect::right() is the last pixel inside the rectangle, one less than the edge, hence the
        // added one.
        EXPECT_EQ(value->geometry().right() + 1, line->width() - (copies ? 24 : 0)) << row.toStdString();
        EXPECT_LE(QFontMetricsF(value->font()).horizontalAdvance(value->text()), value->width()) << row.toStdString();
    }
}

TEST_F(DependencyCards, PicturesInBothLooksAndLanguages) {
    auto queued = snapshot(kSummary, "Qwen3-1.7B", Status::downloading);
    queued.fractionCompleted = 0.427;
    queued.downloadedBytes = 420'000'000;
    queued.totalBytes = 990'000'000;
    auto installed = snapshot(kEmbedding, "Multilingual E5-small", Status::installed);
    installed.fingerprint = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    installed.totalBytes = 470'000'000;
    installed.fileCount = 12345;
    installed.downloadedAt = models::TimePoint(std::chrono::seconds(1'767'225'600));
    auto failed = snapshot(kVision, "Qwen3-VL-2B", Status::failed);
    failed.lastError = "The connection to the model hub was reset while the third file was downloading.";
    auto speech = snapshot(kSpeech, "Qwen3-TTS-0.6B", Status::notInstalled);
    // With no source the speech card shows the automatic text, so the pictures contain both forms
    // of the source row.
    speech.source.clear();
    for (const auto* language : {"en", "zh-Hans-CN"}) {
        platform::SettingsStore::standard()->set("appLanguage", language);
        for (const auto appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
            ui::setCurrentAppearance(appearance);
            // Language and appearance are set before the page is built, and the section is fetched
            // anew because open() has just destroyed the one from the previous pass.
            auto& section = open({1000, 1800});
            shell->dependencyDownloadSnapshots = {installed, queued, speech, failed};
            section.toggleDetails(kEmbedding);
            settle();
            // Gives four files, from analytics-models-en-light to analytics-models-zh-dark. The
            // language is turned into a std::string because comparing two char pointers would
            // compare addresses. Nothing checks the pictures' content; the test fails over them
            // only if one cannot be saved.
            picture(std::string("analytics-models-") + (language == std::string("en") ? "en" : "zh") + "-" +
                        (appearance == ui::ThemeAppearance::light ? "light" : "dark"),
                    &section);
        }
    }
}

}  // namespace
}  // namespace tessaril
