// Crash recovery for real: a helper process opens the vault, carries work up to a chosen step and is
// killed there with SIGKILL; the vault is then opened again in this process and must be whole.

#include <csignal>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/Process.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "vault/VaultStore.hpp"

using namespace tessaril;
namespace fs = std::filesystem;

namespace {

// One crash point. The name is both the helper's second argument and the source of the test's
// name, step is the text the helper prints just before it dies, and check receives the reopened
// vault and the helper's output.
struct Scenario {
    const char* name;
    const char* step;
    std::function<void(VaultStore&, const std::string& helperOutput)> check;
};

std::string one(VaultStore& store, const std::string& sql) {
    return store.database().read([&](sqlite::Connection& c) { return c.fetchOne<std::string>(sql).value_or("<none>"); });
}

// State and message joined with a colon, the way the queries below join them. The message is
// compared as stored, and it is Chinese although the test sets an English locale.
const std::string kRolledBack = "rolled_back:启动恢复已清理未完成的文件操作。";

const Scenario kScenarios[] = {
    {"save-file-written", "note written",
     [](VaultStore& store, const std::string&) {
         // The new text had already been written, but the save was never committed, so recovery
         // puts the backup's text back.
         EXPECT_EQ(test::readFile(store.filesURL() / "inbox/note.md"), "old text");
         EXPECT_EQ(one(store, "SELECT state || ':' || error_message FROM file_operations"), kRolledBack);
         for (const auto& entry : fs::directory_iterator(store.filesURL() / "inbox"))
             EXPECT_EQ(entry.path().filename().string().find(".tessaril-save-"), std::string::npos);
     }},
    {"save-prepared", "backup written",
     [](VaultStore& store, const std::string&) {
         EXPECT_EQ(test::readFile(store.filesURL() / "inbox/note.md"), "old text");
         EXPECT_EQ(one(store, "SELECT state || ':' || error_message FROM file_operations"), kRolledBack);
         // The note is the single entry left, so the backup is gone as well.
         EXPECT_EQ(std::distance(fs::directory_iterator(store.filesURL() / "inbox"), fs::directory_iterator()), 1);
     }},
    {"import-file-written", "import copied",
     [](VaultStore& store, const std::string& output) {
         // The helper prints the operation's id as its first line.
         const std::string id = output.substr(0, output.find('\n'));
         // The picture was copied completely, but the import was never committed, so the file is
         // removed with its working files.
         EXPECT_FALSE(fs::exists(store.filesURL() / "inbox/pictures/photo.png"));
         EXPECT_FALSE(fs::exists(store.filesURL() / ("inbox/pictures/.tessaril-import-" + id + ".part")));
         EXPECT_FALSE(fs::exists(store.filesURL() / ("inbox/other/.tessaril-import-" + id + ".part")));
         EXPECT_EQ(one(store, "SELECT state || ':' || error_message FROM file_operations"), kRolledBack);
     }},
    {"batch-import", "batch copying",
     [](VaultStore& store, const std::string&) {
         // Working files that belong to no journal row are not the recovery's to remove, however old: a
         // batch import in another process may still be copying into one.
         std::map<std::string, std::string> left;
         // Keyed by content, because two of the three file names contain random UUIDs.
         for (const auto& entry : fs::directory_iterator(store.filesURL() / "inbox/batch"))
             left[test::readFile(entry.path())] = entry.path().filename().string();
         ASSERT_EQ(left.size(), 3u);
         EXPECT_TRUE(left.contains("left by a crash"));
         EXPECT_TRUE(left.contains("still being written"));
         // If the entry were missing, the index operator would add an empty name and the
         // comparison would fail.
         EXPECT_EQ(left["not a working-file name"], ".tessaril-import-notes.part");
     }},
    {"open-transaction", "inside a write transaction",
     [](VaultStore& store, const std::string&) {
         // The row was inserted but not committed when the process died. The count is compared as
         // text because the query helper returns strings.
         EXPECT_EQ(one(store, "SELECT count(*) FROM items"), "0");
         EXPECT_EQ(one(store, "PRAGMA integrity_check"), "ok");
     }},
    {"model-unresponsive", "model work marked unresponsive",
     [](VaultStore& store, const std::string&) {
         // The helper was an earlier process: its unresponsive work is recovered now.
         EXPECT_EQ(one(store, "SELECT status || ':' || last_error_code FROM processing_jobs"), "failed:recovered_after_restart");
         EXPECT_EQ(one(store, "SELECT status FROM processing_steps"), "failed");
         // The summary job had no error code before the crash; recovery gives it one that differs
         // from the processing job's.
         EXPECT_EQ(one(store, "SELECT status || ':' || error_code FROM summary_jobs"), "failed:model_unresponsive");
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class CrashRecovery : public ::testing::TestWithParam<Scenario> {};

}  // namespace

// Runs the helper on a new vault until it is killed, confirms that it died at the intended step,
// then opens the same vault here and applies the scenario's check.
TEST_P(CrashRecovery, AKilledProcessLeavesAVaultThatRecoversOnTheNextOpening) {
    const Scenario& scenario = GetParam();
    test::TempDir sandbox;
    test::ScopedEnvironment environment;
    // Set before the helper starts and before the vault is opened here, so that the sandbox is in
    // place for both.
    environment.useXdgSandbox(sandbox.path());
    environment.set("LANG", "en_US.UTF-8");
    const fs::path root = sandbox / "vault";

    platform::ProcessOptions options;
    // A helper that hangs fails the test after a minute instead of blocking the run.
    options.timeout = std::chrono::seconds(60);
    auto result = platform::runProcess({TESSARIL_CRASH_HELPER, root.string(), scenario.name}, options);
    // A helper that exits by itself, for instance with code 3 for an unknown scenario, fails here,
    // and its error output is shown.
    ASSERT_EQ(result.terminatingSignal, SIGKILL) << result.standardError;
    // The signal alone doesn't show where the helper died; the printed step proves that it got as
    // far as the scenario needs.
    ASSERT_NE(result.standardOutput.find(std::string("reached ") + scenario.step), std::string::npos)
        << result.standardOutput << result.standardError;

    // The constructor carries out the recovery, so the check sees its results without any further
    // call.
    VaultStore store(root);
    scenario.check(store, result.standardOutput);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashRecovery, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so "save-prepared" becomes "save_prepared".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
