// The full check of a large backup repository, run by hand (see run.sh):
//
//   tessaril_backup_full_check_bench [plaintext GiB, default 2] [rounds, default 2]
//
// A vault of 32 MiB files (the given size in all) is backed up by the shell's own worker into a folder
// target; the worker is then stopped and the shell's full check runs over the repository with the backup page
// on screen (offscreen platform), `rounds` times. Beside it, in the same run and over the same containers:
// `sha256sum` (wall time, page cache warm as for the check) and `openssl speed -evp aes-256-gcm`. The check's
// MB/s counts the container bytes it read; the goal is at least 60 % of the slower of the two references.
// While each check runs, a 4 ms main-thread timer measures the gaps between its ticks: a frame is at most
// 16 ms when no gap exceeds 16 ms plus the timer's own interval. An idle spell on the backup page first, and
// one more check with the files page in front at the end, show what the checks themselves add.

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "bench/backup-facet/BenchFigures.hpp"
#include "platform/Process.hpp"
#include "tests/support/UiHarness.hpp"
#include "vault/VaultStore.hpp"

namespace fs = std::filesystem;
using namespace tessaril;
using bench::Clock;
using bench::secondsSince;

namespace {

void writePseudoRandomFile(const fs::path& path, std::size_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t written = 0; written < size; written += chunk.size() * sizeof(std::uint64_t)) {
        for (auto& word : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(std::min(chunk.size() * sizeof(std::uint64_t), size - written)));
    }
}

// AES-256-GCM MB/s of `openssl speed` on 16 KiB blocks, one thread; 0 when it cannot be read.
double opensslAesGcmMBps() {
    const auto result = platform::runProcess({"openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "16384", "-seconds", "3"});
    const auto& text = result.standardOutput;
    const auto lineStart = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    const std::string last = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    const auto k = last.rfind('k');
    if (k == std::string::npos) return 0;
    const auto space = last.rfind(' ', k);
    return std::atof(last.substr(space + 1, k - space - 1).c_str()) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    test::UiHarness harness(test::UiHarness::Options{false, "en-US", ui::ThemeAppearance::light});
    auto& shell = harness.shell();
    constexpr std::size_t fileSize = std::size_t{32} << 20;
    const int fileCount = std::max(1, static_cast<int>(gib * 1024.0 / 32.0 + 0.5));
    auto store = std::make_shared<VaultStore>(harness.root() / "vault");
    auto start = Clock::now();
    for (int i = 0; i < fileCount; ++i)
        writePseudoRandomFile(store->filesURL() / "inbox" / "bench" / ("part-" + std::to_string(i) + ".bin"), fileSize,
                              static_cast<std::uint64_t>(i));
    store->reconcileWithFileSystem();
    std::printf("vault: %d files of 32 MiB (%.2f GiB) written and reconciled in %.1f s\n", fileCount,
                fileCount * 32.0 / 1024.0, secondsSince(start));

    shell.store = store;
    shell.backupDiagnosticMinimumDuration = std::chrono::milliseconds(0);
    const std::vector<std::uint8_t> key(32, 0x5a);
    shell.installBackupKey(key, "KEY-BENCH", true);
    const auto target = harness.root() / "target";
    fs::create_directories(target);
    start = Clock::now();
    shell.setBackupFolderTarget(target);
    if (!QTest::qWaitFor([&] { return shell.backupMetrics().backedUpCount == fileCount && shell.backupMetrics().pendingCount == 0; },
                         3'600'000)) {
        std::fprintf(stderr, "the worker did not back the vault up (backed up %lld)\n",
                     static_cast<long long>(shell.backupMetrics().backedUpCount));
        return 1;
    }
    std::printf("backup by the worker: %.1f s\n", secondsSince(start));
    bool stopped = false;
    shell.stopBackupTasks([&] { stopped = true; });
    if (!QTest::qWaitFor([&] { return stopped; }, 600'000)) {
        std::fprintf(stderr, "the worker did not stop\n");
        return 1;
    }

    std::vector<std::string> containers;
    std::uintmax_t containerBytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target / "tlenc" / "files"))
        if (entry.is_regular_file()) {
            containers.push_back(entry.path().string());
            containerBytes += entry.file_size();
        }
    const double containerMB = static_cast<double>(containerBytes) / 1e6;
    std::printf("repository: %zu containers, %.1f MB\n", containers.size(), containerMB);

    bench::MainThreadProbe probe(std::chrono::milliseconds(4));
    shell.showPage(AppPageID::backup);
    test::UiHarness::settle();
    probe.start();
    const auto idleUntil = Clock::now() + std::chrono::seconds(2);
    bench::runEventLoopUntil([&] { return Clock::now() > idleUntil; }, std::chrono::seconds(3));
    probe.stop();
    std::printf("idle backup page, 2 s: main-thread gaps p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", bench::quantile(probe.gaps(), 0.5),
                bench::quantile(probe.gaps(), 0.99), bench::quantile(probe.gaps(), 1.0));
    std::vector<double> checkMBps;
    double worstGap = 0;
    // The last round runs with the files page in front, which tells the backup page's share of the gaps.
    for (int round = 0; round < rounds + 1; ++round) {
        const bool backupPage = round < rounds;
        if (!backupPage) {
            shell.showPage(AppPageID::files);
            test::UiHarness::settle();
        }
        probe.start();
        start = Clock::now();
        shell.startBackupDiagnostics(backup::BackupDiagnosticMode::full);
        if (!shell.isBackupDiagnosing()) {
            std::fprintf(stderr, "the full check did not start\n");
            return 1;
        }
        if (!bench::runEventLoopUntil([&] { return !shell.isBackupDiagnosing(); }, std::chrono::hours(1))) {
            std::fprintf(stderr, "the full check did not end\n");
            return 1;
        }
        const double seconds = secondsSince(start);
        probe.stop();
        const auto& report = shell.backupDiagnosticReport();
        const auto issues = report ? static_cast<long long>(report->issues.size()) : -1;
        if (backupPage) {
            checkMBps.push_back(containerMB / seconds);
            worstGap = std::max(worstGap, bench::quantile(probe.gaps(), 1.0));
        }
        std::printf("full check %d (%s page): %.2f s, %.0f MB/s, issues %lld%s; main-thread gaps: %zu ticks, p50 %.1f ms, p99 %.1f ms, "
                    "max %.1f ms, %d above 20 ms\n",
                    round + 1, backupPage ? "backup" : "files", seconds, containerMB / seconds, issues,
                    shell.backupDiagnosticError() ? (", error: " + *shell.backupDiagnosticError()).c_str() : "",
                    probe.gaps().size(), bench::quantile(probe.gaps(), 0.5), bench::quantile(probe.gaps(), 0.99),
                    bench::quantile(probe.gaps(), 1.0), probe.gapsAbove(20.0));
    }

    const double shaMBps = containerMB / bench::sha256sumSeconds(containers, 2);
    const double aesMBps = opensslAesGcmMBps();
    const double slower = std::min(shaMBps, aesMBps > 0 ? aesMBps : shaMBps);
    const double best = bench::quantile(checkMBps, 1.0);
    std::printf("sha256sum over the same containers: %.0f MB/s; openssl speed -evp aes-256-gcm (16 KiB): %.0f MB/s\n", shaMBps,
                aesMBps);
    std::printf("full check best %.0f MB/s = %.0f %% of the slower reference (goal: at least 60 %%); worst main-thread gap %.1f ms\n",
                best, 100.0 * best / slower, worstGap);
    return 0;
}
