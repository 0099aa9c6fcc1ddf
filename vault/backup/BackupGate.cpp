// The backup and recovery gate: backup runs and recoveries exclude each other, also across processes that
// open the same vault, through the single backup_recovery_control row and the in-memory set of this
// process's runs.
//
// The owner token names the process by its id, its start time (clock ticks since boot, field 22 of
// /proc/<pid>/stat) and the boot it runs in (/proc/sys/kernel/random/boot_id), so that an unrelated process
// that later receives the same id, in this boot or after a restart, does not hold the gate.
//
// Taking the gate over from a dead owner resets its count only: inbox rows it had claimed stay "processing"
// until their leases run out, as every other claim does.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Errors.hpp"
#include "platform/Uuid.hpp"
#include "vault/StoreHelpers.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril {

namespace {

using GateError = VaultStore::RecoveryGateError;

// Field 22 of /proc/<pid>/stat, or nothing when the process does not exist or the file cannot be read.
std::optional<std::string> processStartTime(long pid) {
    std::ifstream input("/proc/" + std::to_string(pid) + "/stat");
    if (!input) return std::nullopt;
    std::string line;
    std::getline(input, line);
    // The command name (field 2) is in parentheses and may hold spaces: count fields after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index)
        if (index == 22) return field;
    return std::nullopt;
}

// This boot's identifier, or "" when the kernel does not give one.
const std::string& bootID() {
    static const std::string id = [] {
        std::ifstream input("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(input, line);
        return line;
    }();
    return id;
}

std::vector<std::string> splitNonEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream stream(text);
    while (std::getline(stream, piece, separator))
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// Whether the process named by an owner token still runs. "<pid>:<start>:<uuid>:<boot id>" needs this boot
// and the same start time; "<pid>:<start>:<uuid>" the same start time; the older "<pid>:<uuid>" only the
// process id (a signal-0 probe that succeeds or fails for lack of permission).
bool ownerAlive(const std::string& token) {
    const auto pieces = splitNonEmpty(token, ':');
    if (pieces.empty()) return false;
    long pid = 0;
    const auto& first = pieces[0];
    const auto parsed = std::from_chars(first.data(), first.data() + first.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != first.data() + first.size() || pid <= 0 || pid > INT32_MAX) return false;
    const bool exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    if (!exists) return false;
    if (pieces.size() >= 4 && !bootID().empty() && pieces[3] != bootID()) return false;
    if (pieces.size() >= 3) {
        const auto start = processStartTime(pid);
        return start && *start == pieces[1];
    }
    return true;
}

// The stale-owner reset at the start of every admitting gate transaction.
void resetStaleOwner(sqlite::Connection& c) {
    auto statement = c.prepare("SELECT owner_run_id, active_runs FROM backup_recovery_control WHERE id = 1");
    if (!statement.step()) throw GateError(GateError::Case::recoveryPaused);
    const std::string owner = statement.row().get<std::string>(0);
    const std::int64_t active = statement.row().get<std::int64_t>(1);
    statement = c.prepare("SELECT 1");
    if (owner == VaultStore::processOwnerToken()) return;
    if (active >= 1 && ownerAlive(owner)) throw GateError(GateError::Case::backupRunning);
    c.execute("UPDATE backup_recovery_control SET active_runs = 0, owner_run_id = ? WHERE id = 1", VaultStore::processOwnerToken());
}

void withdrawRequest(sqlite::ConnectionPool& pool) {
    try {
        pool.write([](sqlite::Connection& c) { c.execute("UPDATE backup_recovery_control SET requested = 0 WHERE id = 1 AND paused = 0"); });
    } catch (...) {
    }
}

}  // namespace

std::string VaultStore::RecoveryGateError::localizedDescription() const {
    switch (case_) {
    case Case::backupRunning: return L10n::localizedString("备份仍在写入，请等待当前任务完成后再开始恢复。", L10n::currentLanguageCode());
    case Case::recoveryPaused: return L10n::localizedString("恢复正在进行，自动备份已暂停。", L10n::currentLanguageCode());
    case Case::invalidGeneration: return L10n::localizedString("恢复代际已变化，旧任务不能继续提交。", L10n::currentLanguageCode());
    }
    return {};
}

const std::string& VaultStore::processOwnerToken() {
    static const std::string token = [] {
        const long pid = static_cast<long>(::getpid());
        std::string token =
            std::to_string(pid) + ":" + processStartTime(pid).value_or("0") + ":" + platform::randomUUIDUppercase();
        if (!bootID().empty()) token += ":" + bootID();
        return token;
    }();
    return token;
}

void VaultStore::beginBackupRun(const std::string& runKey) {
    isolated([&](VaultStore& store) {
        if (store.activeBackupRuns_.count(runKey)) throw GateError(GateError::Case::backupRunning);
        store.database().write([&](sqlite::Connection& c) {
            resetStaleOwner(c);
            auto statement = c.prepare("SELECT paused, requested FROM backup_recovery_control WHERE id = 1");
            if (!statement.step()) throw GateError(GateError::Case::recoveryPaused);
            const bool paused = statement.row().get<std::int64_t>(0) != 0;
            const bool requested = statement.row().get<std::int64_t>(1) != 0;
            statement = c.prepare("SELECT 1");
            if (paused || requested) throw GateError(GateError::Case::recoveryPaused);
            c.execute("UPDATE backup_recovery_control SET active_runs = active_runs + 1 WHERE id = 1");
        });
        store.activeBackupRuns_.insert(runKey);
    });
}

void VaultStore::endBackupRun(const std::string& runKey) noexcept {
    try {
        isolated([&](VaultStore& store) {
            if (store.activeBackupRuns_.erase(runKey) == 0) return;
            try {
                store.database().write([](sqlite::Connection& c) {
                    c.execute(
                        "UPDATE backup_recovery_control SET active_runs = max(0, active_runs - 1)"
                        " WHERE id = 1 AND owner_run_id = ?",
                        processOwnerToken());
                });
            } catch (...) {
            }
        });
    } catch (...) {
    }
}

std::int64_t VaultStore::requestRecoveryPause(std::chrono::milliseconds timeout, const std::stop_token& stop) {
    const auto deadline = clock().steadyNow() + timeout;
    for (;;) {
        if (stop.stop_requested()) {
            withdrawRequest(database());
            throw platform::CancellationError();
        }
        std::optional<std::int64_t> generation;
        bool stillRunning = false;
        try {
            generation = isolated([&](VaultStore& store) {
                return store.database().write([&](sqlite::Connection& c) -> std::optional<std::int64_t> {
                    resetStaleOwner(c);
                    auto statement = c.prepare("SELECT paused, active_runs FROM backup_recovery_control WHERE id = 1");
                    if (!statement.step()) throw GateError(GateError::Case::recoveryPaused);
                    const bool paused = statement.row().get<std::int64_t>(0) != 0;
                    const std::int64_t active = statement.row().get<std::int64_t>(1);
                    statement = c.prepare("SELECT 1");
                    if (paused) throw GateError(GateError::Case::recoveryPaused);
                    c.execute("UPDATE backup_recovery_control SET requested = 1 WHERE id = 1");
                    if (active != 0) return std::nullopt;
                    c.execute("UPDATE backup_recovery_control SET paused = 1, generation = generation + 1 WHERE id = 1");
                    return c.fetchOne<std::int64_t>("SELECT generation FROM backup_recovery_control WHERE id = 1");
                });
            });
            stillRunning = !generation;
        } catch (const GateError& error) {
            if (error.errorCase() != GateError::Case::backupRunning) throw;
            stillRunning = true;
        }
        if (generation) return *generation;
        if (stillRunning) {
            if (clock().steadyNow() >= deadline) {
                withdrawRequest(database());
                throw GateError(GateError::Case::backupRunning);
            }
            if (!clock().sleepFor(std::chrono::milliseconds(100), stop)) {
                withdrawRequest(database());
                throw platform::CancellationError();
            }
        }
    }
}

void VaultStore::finishRecoveryAndResumeBackups(std::int64_t generation) {
    isolated([&](VaultStore& store) {
        store.database().write([&](sqlite::Connection& c) {
            auto statement = c.prepare("SELECT generation, paused FROM backup_recovery_control WHERE id = 1");
            const bool found = statement.step();
            const std::int64_t current = found ? statement.row().get<std::int64_t>(0) : -1;
            const bool paused = found && statement.row().get<std::int64_t>(1) != 0;
            statement = c.prepare("SELECT 1");
            if (current != generation || !paused) throw GateError(GateError::Case::invalidGeneration);
            c.execute("DELETE FROM backup_staged_item_state");
            c.execute("DELETE FROM backup_target_inbox");
            c.execute("DELETE FROM backup_events");
        });
        const auto targets = store.database().read(
            [](sqlite::Connection& c) { return c.fetchColumn<std::string>("SELECT id FROM backup_targets WHERE enabled = 1"); });
        for (const auto& target : targets) {
            store.refreshBackupInbox(target);
            store.verifyBackedUpSources(target);
        }
        store.database().write([&](sqlite::Connection& c) {
            const auto current = c.fetchOne<std::int64_t>("SELECT generation FROM backup_recovery_control WHERE id = 1");
            if (!current || *current != generation) throw GateError(GateError::Case::invalidGeneration);
            c.execute("UPDATE backup_recovery_control SET paused = 0, requested = 0, generation = generation + 1 WHERE id = 1");
        });
    });
}

}  // namespace tessaril
