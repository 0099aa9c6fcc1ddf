// CPU cost of the real app while it has nothing to do: its window open offscreen on a vault of a few thousand
// items whose processing is done (or waits for models that are not installed).
//
//   tessaril_idle_cost_bench [item count, default 3000] [seconds measured, default 60] [work folder]
//
// The app is started as its own process. Once it has run 30 s, no processing job is due or running and
// the process has used under 2 % of a core over 5 s (or after 1,800 s at most: the first run over a fresh
// vault processes every item first), its CPU time is read from
// /proc/<pid>/stat (all threads, also those that ended) before and after the measured window, and each
// thread's run time and wake-ups from /proc/<pid>/task/<tid>/{schedstat,status}, so a thread that keeps
// waking up shows by name. The minute lines, the settled line and the idle line end with the app's resident
// size and its peak (VmRSS, VmHWM).
//
// Memory of the app over 100,000 text items (4,000 folders), offscreen, shared machine with 15 cores at load
// 9-56, the app started as here on a vault it had imported before, the Links page shown as at launch, its
// processing still under way (parse 49-365 of 100,000 done, no models): VmRSS / VmHWM sampled every 5 s.
//   before: at 160 s 1,249 / 1,285 MB (load 9), at 190 s 1,087 / 1,113 MB (load 55); still rising by ~1 MB/s.
//   after:  at 161 s 1,007 / 1,035 MB (load 55) and 958 / 993 MB (load 12), rising more slowly (~0.5 MB/s).
// heaptrack of the warm start (peak heap 601 MB, peak RSS 1.15 GB): the relationship map's layout, one
// record per item with the item's full row (46 MiB), was copied into the scene and the old nodes copied
// once more beside it (92.8 MiB at the peak); the scene's own copy of the item list (38 MiB); two full item
// reads side by side (the shell's and the Files listing's, 50 MiB each); the item-list digests (32 MiB);
// SQLite page caches (83 MiB). A malloc_trim called into the running app (gdb) took VmRSS from 1,217 to
// 940 MB: 280 MB were freed heap kept in the workers' arenas. The layout is now moved into the scene, and a
// replaced item list or layout asks for the quiet-moment trim (platform/HeapTrim.hpp).
//
// The same 100,000 items (200 folders of 500, as prepared here), the Links page shown at launch, no models: the
// app started with this bench's environment (offscreen, TESSARIL_TEST_HOST, HOME and XDG folders in the work
// folder) on a fresh copy of a vault imported before (parse 31 of 100,000 done), VmRSS / VmHWM read from
// /proc every 15 s for 240 s (start-up settles within ~40 s; the parse backlog runs all the while), shared
// machine with 15 cores. Each figure is one run; two runs each:
//   before: at 120 s 842 / 883 MB, at 240 s 962 / 1,033 MB (load 24-36); 857 / 929 and 1,077 / 1,127 MB
//     (load 9-11); a third 856 / 883 and 989 / 1,054 MB (load 13-53). Still rising by ~1.5 MB/s.
//   after:  at 120 s 500 / 571 MB, at 240 s 407 / 573 MB (load 13-15); 501 / 549 and 483 / 549 MB (load 14-44).
//     Flat from ~20 s on (470-530 MB while parsing). Parse steps done by 230 s: 2,746 after (load 14-44),
//     1,274 before (load 13-53): the shared arenas do not slow the workers down.
// Causes, by heaptrack (peak and live heap at a SIGKILL after 200 s) and malloc_stats called into the app:
//   - The heap's arenas: 47 for the app's ~70 threads. At 100 s they held 1,121 MB from the system for 386 MB
//     in use, and the resident size grew with every item-list reload a worker read and another freed.
//     MALLOC_ARENA_MAX=2 alone (same build) gave 513 / 601 MB at 240 s against 936 / 966. The app now bounds
//     them to four (platform/HeapTrim.hpp, set first in main).
//   - The relationship map's item records: the scene kept a copy of the list beside its nodes (46.8 MB, with its
//     index 9.7 MB), handed the layout another (57.8 MB), and the layout sorted a third before copying each
//     record into its node (94 MB at the peak with the nodes). The scene now keeps a digest per item, and the
//     records move from the page's list into the request, the sorted list and the nodes.
//   - The writer's SQLite page cache filled to its 64 MiB by the start-up maintenance and stayed so; it is now
//     emptied after a transaction that leaves more than 8 MiB.
//   - The full item reads grew their arrays by doubling: 48 MiB of array for 100,000 records (37 MiB needed) and
//     both the old and new array while growing. They are now sized by a count.
//   - Each symbol's SVG text kept the 1 MiB room of its capped read: 34 MB live at 200 s.
// heaptrack of the app now: peak heap 366 MB (486 MB before), 229 MB live at 200 s (406 MB with the first of
// these changes alone). What stays: the map's nodes, one record per item (52 MB), the shell's item list
// (43 MB), the scene's spatial grid and link sets (23 MB), its item digests (16 MB) and the page's set of fed
// ids (9 MB), the list digest (9 MB), node pictures (11 MB), identity markers (12 MB); beside the heap, mapped
// code and fonts (~100 MB of RssFile). The peak adds, for moments, the fresh item list a reload reads beside
// the published one (88 MB for both) and the writer's cache inside a large processing-queue transaction
// (76 MB, up to its 64 MiB cache size; emptied once the transaction ends).
//
// Processing speed of the same app over the same 100,000-item vault (no models installed, so each job's
// summary step waits for the language model once its parse is done): the app run offscreen for 240 s over a
// fresh copy of the vault, parse steps finished counted in processing_steps before and after (about 40 s of
// that is start-up).
//   before: 30 parse steps in 240 s (about 9 a minute once started; load 38-49). By gdb samples the store's
//     thread was nearly always in the deferral of the summary step: for every job reaching it, the deferral
//     swept the whole queue for other jobs at the same model step (800,000 step rows, each with its job's
//     first unfinished step looked up), which by the SQLite shell took 3.7 + 0.8 + 0.3 s on this vault.
//   after (a job reaching the model step joins the wait already in place, found by a partial index on the
//     waiting steps; the sweep runs once a wait begins, once a minute at most): 4,860 parse steps in 240 s
//     (about 1,450 a minute once started; load 31-34).
//     The store's thread still used about 0.65 of a core. By gdb samples (a second run, at 135 s): the steps'
//     claim and completion, and the whole-vault counts of the 5 s diagnosis pass (fetchIndexingStatistics,
//     fetchSemanticLinkProgress). That pass also reloads the whole item list whenever the parse-status tally
//     changed, which now is every pass (VmHWM 1.11 GB at 236 s against 0.85 GB before).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.hpp"
#include "vault/VaultStore.hpp"
#include "vault/sqlite/Database.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// utime + stime of a whole process (ended threads included), in seconds.
double processCpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoll(field);
        if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// "RSS <now> MB, peak <high-water mark> MB" of a process.
std::string processMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    return "RSS " + std::to_string(rss / 1024) + " MB, peak " + std::to_string(peak / 1024) + " MB";
}

struct ThreadSample {
    std::string name;
    double runSeconds = 0;       // time on a CPU (schedstat, nanoseconds)
    long long wakeUps = 0;       // voluntary context switches: each one a sleep that ended
    char state = '?';
};

std::map<pid_t, ThreadSample> sampleThreads(pid_t pid) {
    std::map<pid_t, ThreadSample> threads;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(tasks, error)) {
        ThreadSample sample;
        std::string name = readFile(entry.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        sample.name = name;
        std::istringstream schedstat(readFile(entry.path() / "schedstat"));
        long long nanoseconds = 0;
        schedstat >> nanoseconds;
        sample.runSeconds = static_cast<double>(nanoseconds) / 1e9;
        std::istringstream status(readFile(entry.path() / "status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0 && line.size() > 7) sample.state = line[line.find_first_not_of(" \t", 6)];
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sample.wakeUps = std::stoll(line.substr(24));
        }
        threads[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = sample;
    }
    return threads;
}

void prepareVault(const fs::path& vaultRoot, int count) {
    if (fs::exists(vaultRoot / (".tessaril/idle-bench-items-" + std::to_string(count)))) return;
    const auto start = Clock::now();
    {
        tessaril::VaultStore store(vaultRoot);
        for (int index = 0; index < count; ++index) {
            const fs::path folder = store.filesURL() / "inbox" / "bench" / std::to_string(index / 500);
            if (index % 500 == 0) fs::create_directories(folder);
            std::ofstream(folder / ("note-" + std::to_string(index) + ".txt"))
                << "Bench note " << index << "\n\nA few words about item " << index << " for the index.\n";
        }
        store.reconcileWithFileSystem();
    }
    std::ofstream(vaultRoot / (".tessaril/idle-bench-items-" + std::to_string(count))) << "ready\n";
    std::printf("prepared %d items in %.1f s\n", count, secondsSince(start));
}

// Jobs the processing loop would take now (due or running); -1 while the database cannot be read. No model
// is installed here, so a job whose next step waits for one is not taken however long it has waited.
long long openProcessingWork(const fs::path& vaultRoot) {
    try {
        tessaril::sqlite::Connection database(vaultRoot / ".tessaril/index.sqlite", tessaril::sqlite::Connection::OpenMode::readOnly);
        const long long now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return database
            .fetchOne<std::int64_t>(
                "SELECT count(*) FROM processing_jobs j WHERE status = 'running' OR "
                "(status IN ('pending', 'retry_wait') AND next_attempt_at <= ? AND NOT EXISTS (SELECT 1 FROM "
                "processing_steps s WHERE s.job_id = j.id AND s.status = 'retry_wait' "
                "AND s.last_error_code = 'model_not_installed'))",
                static_cast<std::int64_t>(now))
            .value_or(-1);
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int measured = argc > 2 ? std::atoi(argv[2]) : 60;
    const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "tessaril-idle-bench";
    tessaril::platform::ProcessOptions options;
    for (const auto& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                       std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
        fs::create_directories(work / folder);
        fs::permissions(work / folder, fs::perms::owner_all);
        options.environment[name] = (work / folder).string();
        setenv(name, (work / folder).c_str(), 1);
    }
    if (!std::getenv("QT_QPA_PLATFORM")) options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["TESSARIL_TEST_HOST"] = "1";
    options.captureOutput = false;
    const fs::path vaultRoot = work / "data/Tessaril";
    prepareVault(vaultRoot, count);

    auto app = tessaril::platform::ChildProcess::spawn({TESSARIL_APP_PATH}, options);
    const pid_t pid = app.pid();
    const auto start = Clock::now();

    // Settled: nothing for the processing loop to take and a quiet process, or the time limit.
    bool quiet = false;
    double lastShare = 0;
    int reported = 0;
    while (secondsSince(start) < 1800) {
        const long long open = openProcessingWork(vaultRoot);
        if (static_cast<int>(secondsSince(start)) / 60 > reported) {
            reported = static_cast<int>(secondsSince(start)) / 60;
            std::printf("  %d s: %lld processing jobs due or running, %s\n", reported * 60, open,
                        processMemory(pid).c_str());
        }
        const double before = processCpuSeconds(pid);
        std::this_thread::sleep_for(5s);
        lastShare = 100.0 * (processCpuSeconds(pid) - before) / 5.0;
        if (open == 0 && lastShare < 2.0 && secondsSince(start) >= 30) {
            quiet = true;
            break;
        }
    }
    std::printf("settled after %.0f s (%s; last 5 s: %.2f %% of a core), %d items, %s\n", secondsSince(start),
                quiet ? "nothing due, quiet" : "time limit", lastShare, count, processMemory(pid).c_str());

    const auto threadsBefore = sampleThreads(pid);
    const double cpuBefore = processCpuSeconds(pid);
    const auto measureStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(measured));
    const double cpuAfter = processCpuSeconds(pid);
    const double elapsed = secondsSince(measureStart);
    const auto threadsAfter = sampleThreads(pid);

    std::printf("idle CPU over %.1f s: %.3f s = %.2f %% of one core (%zu threads), %s\n", elapsed,
                cpuAfter - cpuBefore, 100.0 * (cpuAfter - cpuBefore) / elapsed, threadsAfter.size(),
                processMemory(pid).c_str());
    struct Row {
        pid_t tid;
        ThreadSample sample;
        double run;
        long long wakeUps;
    };
    std::vector<Row> rows;
    for (const auto& [tid, after] : threadsAfter) {
        const auto before = threadsBefore.find(tid);
        const double run = after.runSeconds - (before == threadsBefore.end() ? 0 : before->second.runSeconds);
        const long long wakeUps = after.wakeUps - (before == threadsBefore.end() ? 0 : before->second.wakeUps);
        rows.push_back({tid, after, run, wakeUps});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.run != b.run ? a.run > b.run : a.wakeUps > b.wakeUps;
    });
    std::printf("%8s %-16s %5s %10s %8s %9s\n", "tid", "thread", "state", "cpu ms", "% core", "wake/s");
    for (const Row& row : rows) {
        if (row.run < 0.0005 && row.wakeUps == 0) continue;
        std::printf("%8d %-16s %5c %10.1f %8.3f %9.1f\n", row.tid, row.sample.name.c_str(), row.sample.state,
                    row.run * 1000, 100.0 * row.run / elapsed, static_cast<double>(row.wakeUps) / elapsed);
    }
    std::size_t silent = 0;
    for (const Row& row : rows) silent += row.run < 0.0005 && row.wakeUps == 0;
    std::printf("%zu threads neither ran nor woke\n", silent);

    app.signalGroup(SIGTERM);
    const auto result = app.wait();
    std::printf("exit code %d\n", result.exitCode);
    return 0;
}
