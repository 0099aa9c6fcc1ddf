// The switch-timing lines of a tab click, with the launch argument that turns them on. The lines go to
// standard error, which the test reads back from a file.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTest>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "app/shell/AppShellState.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StandardErrorCapture.hpp"
#include "tests/support/StoreHold.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {
namespace {

namespace fs = std::filesystem;
using test::StandardErrorCapture;
constexpr int kWait = 60'000;

// The stage names logged for one switch, in order; every line must have the full shape.
std::vector<std::string> stagesOf(const std::string& log, const std::string& token) {
    static const std::regex shape(R"(\[DocumentSwitch\] tab=(\w{8}) stage=([a-z-]+) elapsed_us=(-?\d+) duration_us=(-?\d+))");
    std::vector<std::string> stages;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[DocumentSwitch]") == std::string::npos) continue;
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
        if (!match.empty() && match[1] == token) {
            EXPECT_GE(std::stoll(match[3]), 0) << line;
            EXPECT_GE(std::stoll(match[4]), 0) << line;
            stages.push_back(match[2]);
        }
    }
    return stages;
}

std::vector<std::string> after(const std::vector<std::string>& stages, const std::string& first) {
    const auto from = std::find(stages.begin(), stages.end(), first);
    return {from, stages.end()};
}

class DocumentSwitchTimingTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
        store = std::make_shared<VaultStore>(root / "vault");
        shell = std::make_unique<AppShellState>(nullptr, false);
        shell->store = store;
        shell->documentClock = &clock;
    }

    VaultItem importFile(const std::string& name, const std::string& content) {
        const auto source = root / "sources" / name;
        fs::create_directories(source.parent_path());
        { std::ofstream(source, std::ios::binary) << content; }
        const auto result = store->importFiles({source}, "inbox", false);
        for (const auto& item : store->fetchAllItems())
            if (!result.importedPaths.empty() && item.managedPath == result.importedPaths.front()) return item;
        ADD_FAILURE() << "not imported: " << name;
        return {};
    }

    bool shown(const std::string& itemID) {
        return QTest::qWaitFor(
            [&] {
                return shell->activeItem() && shell->activeItem()->id == itemID && !shell->isOpeningDetailItem() &&
                       !shell->pendingInspectorItemID();
            },
            kWait);
    }

    // Two open tabs, b shown; a's file has changed since, so its tab must be read again.
    void openTwoTabs(const VaultItem& a, const VaultItem& b) {
        shell->openItem(a);
        ASSERT_TRUE(shown(a.id));
        shell->openItem(b);
        ASSERT_TRUE(shown(b.id));
        std::ofstream(store->itemFileURL(a.id), std::ios::app) << " and more";
    }

    test::TempDir root{"document-switch-timing"};
    test::ScopedEnvironment environment;
    std::shared_ptr<VaultStore> store;
    platform::FakeClock clock;
    std::unique_ptr<AppShellState> shell;
};

TEST_F(DocumentSwitchTimingTest, AClickThatReadsTheTabAgainLogsTheInspectorStagesInOrder) {
    ASSERT_TRUE(DocumentSwitchTiming::isEnabled());
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    openTwoTabs(a, b);
    StandardErrorCapture capture(root / "stderr.txt");
    shell->selectDocumentTab(a.id);
    ASSERT_TRUE(shell->documentSwitchTiming);
    const std::string token = shell->documentSwitchTiming->second.token;
    ASSERT_TRUE(shown(a.id));
    QTest::qWait(50);
    const auto stages = stagesOf(capture.text(), token);
    capture.restore();
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "tab-click");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "full-open"), stages.end());
    const std::vector<std::string> inspector{"tags",       "manual-links", "semantic-links",     "summary",
                                             "visual-description", "importance", "detail-query-batch",
                                             "inspector-published"};
    EXPECT_EQ(after(stages, "tags"), inspector);
    // The next click is another switch with its own token.
    shell->selectDocumentTab(b.id);
    EXPECT_NE(shell->documentSwitchTiming->second.token, token);
}

TEST_F(DocumentSwitchTimingTest, ABatchLeftBehindByClosingTheDetailLogsItsReadsButNoPublication) {
    const auto a = importFile("a.txt", "alpha");
    const auto b = importFile("b.txt", "beta");
    openTwoTabs(a, b);
    StandardErrorCapture capture(root / "stderr.txt");
    // The store is held from the moment the detail is published, so the batch's reads wait until the detail
    // has been closed.
    std::unique_ptr<test::StoreHold> hold;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(shell.get(), &AppShellState::detailOpenEnded, &listener, [&](const QString& id, bool published) {
        if (published && id.toStdString() == a.id && !hold) hold = std::make_unique<test::StoreHold>(*store);
    });
    shell->selectDocumentTab(a.id);
    const std::string token = shell->documentSwitchTiming->second.token;
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold && shell->activeItem() && !shell->isOpeningDetailItem(); }, kWait));
    EXPECT_EQ(shell->pendingInspectorItemID(), std::optional<std::string>(a.id));
    shell->closeItemDetail(true);
    hold.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return after(stagesOf(capture.text(), token), "tags").size() >= 7; }, kWait));
    QTest::qWait(100);
    const auto stages = stagesOf(capture.text(), token);
    capture.restore();
    const std::vector<std::string> reads{"tags",       "manual-links", "semantic-links",    "summary",
                                         "visual-description", "importance", "detail-query-batch"};
    EXPECT_EQ(after(stages, "tags"), reads);
    EXPECT_FALSE(shell->activeItem());
    EXPECT_TRUE(shell->detailTags().empty());
}

}  // namespace
}  // namespace tessaril

int main(int argc, char** argv) {
    // The launch argument the app is started with to ask for the timing lines.
    std::vector<char*> arguments(argv, argv + argc);
    static char timing[] = "--document-switch-timing";
    arguments.push_back(timing);
    int count = static_cast<int>(arguments.size());
    // A GUI application: the shell renders thumbnails (text layout needs the font database).
    QGuiApplication application(count, arguments.data());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
