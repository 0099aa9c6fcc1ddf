// The backup and recovery gate across two real processes: a second process (BackupChildProcesses.cpp)
// registers a run and holds it; it blocks this process until it is killed with SIGKILL, after which its stale
// count is taken over.

#include "tests/backup/EngineFixture.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "localization/L10n.hpp"
#include "platform/Errors.hpp"

namespace tessaril::test {
namespace {

using GateError = VaultStore::RecoveryGateError;

GateError::Case gateRefusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const GateError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no gate refusal";
    return GateError::Case::invalidGeneration;
}

class GateFixture : public EngineFixture {};

TEST_F(GateFixture, ASecondProcessHoldsTheGateUntilItIsKilled) {
    const auto vault = sandbox.path() / "vault";
    platform::ProcessOptions options;
    options.environment["TESSARIL_GATE_VAULT"] = vault.string();
    options.captureOutput = false;
    auto holder = platform::ChildProcess::spawn({TESSARIL_BACKUP_CHILD_PROCESSES, "hold-gate"}, options);
    const auto marker = vault / "holding";
    for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(marker));
    const std::string owner = readFile(marker);
    EXPECT_EQ(owner.rfind(std::to_string(holder.pid()) + ":", 0), 0u);
    EXPECT_EQ(value<std::string>("SELECT owner_run_id FROM backup_recovery_control"), owner);

    EXPECT_EQ(gateRefusal([&] { store->beginBackupRun("target-1"); }), GateError::Case::backupRunning);
    EXPECT_EQ(gateRefusal([&] { engine->hasPendingWork(); }), GateError::Case::backupRunning);
    // A pause request cannot be granted while the other process counts a run; it withdraws its request.
    EXPECT_EQ(gateRefusal([&] { store->requestRecoveryPause(std::chrono::milliseconds(0)); }), GateError::Case::backupRunning);
    EXPECT_EQ(value<std::int64_t>("SELECT requested FROM backup_recovery_control"), 0);

    holder.signalGroup(SIGKILL);
    const auto ended = holder.wait();
    EXPECT_EQ(ended.terminatingSignal, SIGKILL);
    store->beginBackupRun("target-1");
    EXPECT_EQ(value<std::string>("SELECT owner_run_id FROM backup_recovery_control"), VaultStore::processOwnerToken());
    EXPECT_EQ(value<std::int64_t>("SELECT active_runs FROM backup_recovery_control"), 1);
    EXPECT_EQ(gateRefusal([&] { store->beginBackupRun("target-1"); }), GateError::Case::backupRunning);
    store->endBackupRun("target-1");
    store->endBackupRun("target-1");  // not registered any more: changes nothing
    EXPECT_EQ(value<std::int64_t>("SELECT active_runs FROM backup_recovery_control"), 0);

    // Pause, refuse runs, resume with the generation; a second resume is refused.
    addFile("item-a", "inbox/a.txt", "alpha");
    const auto generation = store->requestRecoveryPause(std::chrono::milliseconds(0));
    EXPECT_EQ(generation, 1);
    EXPECT_EQ(gateRefusal([&] { store->beginBackupRun("target-1"); }), GateError::Case::recoveryPaused);
    EXPECT_EQ(gateRefusal([&] { store->requestRecoveryPause(std::chrono::milliseconds(0)); }), GateError::Case::recoveryPaused);
    store->finishRecoveryAndResumeBackups(generation);
    EXPECT_EQ(value<std::int64_t>("SELECT generation FROM backup_recovery_control"), 2);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM backup_target_inbox"), 1);  // re-planned: one refresh event
    EXPECT_EQ(gateRefusal([&] { store->finishRecoveryAndResumeBackups(generation); }), GateError::Case::invalidGeneration);
    EXPECT_EQ(runPass().backedUpCount, 1);
}

TEST_F(GateFixture, OwnerTokensOfLiveDeadAndReusedProcesses) {
    auto sleeper = platform::ChildProcess::spawn({"sleep", "60"});
    const std::string pid = std::to_string(sleeper.pid());
    const auto setOwner = [&](const std::string& owner) {
        write([&](sqlite::Connection& c) {
            c.execute("UPDATE backup_recovery_control SET owner_run_id = ?, active_runs = 3", owner);
        });
    };
    // The older "pid:UUID" form of a live process still blocks.
    setOwner(pid + ":0F0E0D0C-0000-4000-8000-000000000000");
    EXPECT_EQ(gateRefusal([&] { store->beginBackupRun("target-1"); }), GateError::Case::backupRunning);
    // The same pid with another start time is an unrelated process that reused the id: taken over.
    setOwner(pid + ":1:0F0E0D0C-0000-4000-8000-000000000000");
    store->beginBackupRun("target-1");
    EXPECT_EQ(value<std::int64_t>("SELECT active_runs FROM backup_recovery_control"), 1);
    store->endBackupRun("target-1");
    // An unreadable token with active runs is taken over as well.
    setOwner("not-a-pid");
    store->beginBackupRun("target-1");
    EXPECT_EQ(value<std::int64_t>("SELECT active_runs FROM backup_recovery_control"), 1);
    store->endBackupRun("target-1");
}

// A pause request while a run of this process is registered: it marks the request, refuses new runs, polls
// every 100 ms and is granted at the first poll after the run has ended. A request that outlasts its time-out
// or whose task is cancelled withdraws itself.
TEST_F(GateFixture, APauseWaitsForTheRunningRunAndWithdrawsOnTimeOutOrCancellation) {
    const auto parked = [&] {
        for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return clock.sleepers() == 1;
    };
    const auto flags = [&] {
        return value<std::string>("SELECT paused || ',' || requested || ',' || generation FROM backup_recovery_control");
    };
    store->beginBackupRun("target-1");
    auto granted = std::async(std::launch::async, [&] { return store->requestRecoveryPause(std::chrono::seconds(30)); });
    ASSERT_TRUE(parked());
    EXPECT_EQ(flags(), "0,1,0");
    EXPECT_EQ(gateRefusal([&] { store->beginBackupRun("target-2"); }), GateError::Case::recoveryPaused);
    advance(100);  // the next poll still finds the run
    ASSERT_TRUE(parked());
    store->endBackupRun("target-1");
    advance(100);
    ASSERT_EQ(granted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(granted.get(), 1);
    EXPECT_EQ(flags(), "1,1,1");
    store->finishRecoveryAndResumeBackups(1);
    EXPECT_EQ(flags(), "0,0,2");

    // The time-out passes while the run goes on.
    store->beginBackupRun("target-1");
    auto timedOut = std::async(std::launch::async, [&] { return store->requestRecoveryPause(std::chrono::seconds(1)); });
    ASSERT_TRUE(parked());
    advance(1000);
    ASSERT_EQ(timedOut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(gateRefusal([&] { timedOut.get(); }), GateError::Case::backupRunning);
    EXPECT_EQ(flags(), "0,0,2");

    // The waiting task is cancelled.
    std::stop_source stop;
    auto cancelled = std::async(std::launch::async, [&] { return store->requestRecoveryPause(std::chrono::seconds(30), stop.get_token()); });
    ASSERT_TRUE(parked());
    stop.request_stop();
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), platform::CancellationError);
    EXPECT_EQ(flags(), "0,0,2");
    store->endBackupRun("target-1");
}

// The gate's refusals within one process, each with its text, and what each leaves in the control row: a
// second run of one key, a run or a pause while paused, a resume with a stale generation or while not
// paused, and the end of a run that never began.
TEST_F(GateFixture, RefusalsWithinOneProcessChangeNothing) {
    const auto control = [&] {
        return value<std::string>("SELECT paused || ',' || requested || ',' || generation || ',' || active_runs"
                                  " FROM backup_recovery_control");
    };
    const auto text = [&](GateError::Case errorCase) {
        switch (errorCase) {
        case GateError::Case::backupRunning: return std::string("备份仍在写入，请等待当前任务完成后再开始恢复。");
        case GateError::Case::recoveryPaused: return std::string("恢复正在进行，自动备份已暂停。");
        case GateError::Case::invalidGeneration: return std::string("恢复代际已变化，旧任务不能继续提交。");
        }
        return std::string();
    };
    struct Row {
        const char* what;
        std::function<void()> setUp;
        std::function<void()> refused;
        GateError::Case expected;
        const char* controlAfter;  // paused,requested,generation,active_runs
    };
    std::int64_t generation = 0;
    const std::vector<Row> rows{
        {"the same key twice", [&] { store->beginBackupRun("target-1"); }, [&] { store->beginBackupRun("target-1"); },
         GateError::Case::backupRunning, "0,0,0,1"},
        {"a resume while not paused", [&] { store->endBackupRun("target-1"); },
         [&] { store->finishRecoveryAndResumeBackups(0); }, GateError::Case::invalidGeneration, "0,0,0,0"},
        {"a run while paused", [&] { generation = store->requestRecoveryPause(std::chrono::seconds(30)); },
         [&] { store->beginBackupRun("target-2"); }, GateError::Case::recoveryPaused, "1,1,1,0"},
        {"a second pause while paused", nullptr, [&] { store->requestRecoveryPause(std::chrono::seconds(30)); },
         GateError::Case::recoveryPaused, "1,1,1,0"},
        {"a resume with another generation", nullptr, [&] { store->finishRecoveryAndResumeBackups(generation + 1); },
         GateError::Case::invalidGeneration, "1,1,1,0"},
        {"a second resume with the same generation", [&] { store->finishRecoveryAndResumeBackups(generation); },
         [&] { store->finishRecoveryAndResumeBackups(generation); }, GateError::Case::invalidGeneration, "0,0,2,0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.setUp) row.setUp();
        const std::string before = control();
        try {
            row.refused();
            ADD_FAILURE() << "not refused";
        } catch (const GateError& error) {
            EXPECT_EQ(error.errorCase(), row.expected);
            EXPECT_EQ(error.localizedDescription(), L10n::localizedString(text(row.expected), L10n::currentLanguageCode()));
        }
        EXPECT_EQ(control(), before);
        EXPECT_EQ(control(), row.controlAfter);
    }
    // Ending a run that never began changes nothing; without a control row nothing may start.
    store->endBackupRun("never-began");
    EXPECT_EQ(control(), "0,0,2,0");
    write([](sqlite::Connection& c) { c.execute("DELETE FROM backup_recovery_control"); });
    EXPECT_EQ(gateRefusal([&] { store->beginBackupRun("target-1"); }), GateError::Case::recoveryPaused);
}

}  // namespace
}  // namespace tessaril::test
