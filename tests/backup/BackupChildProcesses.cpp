// The second process of the cross-process backup tests (GateTest.cpp, DeadPassTest.cpp), over the vault the
// parent names in the environment:
//   hold-gate           registers a backup run, writes its owner token to "<vault>/holding" and waits to be killed;
//   die-while-sealing   runs a backup pass and kills itself with SIGKILL once a temporary container has grown
//                       past 1 MiB.
// Exits with 2 when the arguments or environment are wrong, 3 when the pass ended before it was killed.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/BackupEngine.hpp"
#include "platform/Clock.hpp"
#include "tests/backup/BackupTestSupport.hpp"
#include "vault/VaultStore.hpp"

namespace {

using namespace tessaril;
namespace fs = std::filesystem;

int holdGate() {
    const char* vault = std::getenv("TESSARIL_GATE_VAULT");
    if (!vault) return 2;
    VaultStore store(vault);
    store.beginBackupRun("target-1");
    // Under another name first: the parent reads the token as soon as the marker exists.
    const fs::path marker = fs::path(vault) / "holding";
    std::ofstream(marker.string() + ".partial") << VaultStore::processOwnerToken();
    fs::rename(marker.string() + ".partial", marker);
    for (;;) ::pause();
}

int dieWhileSealing() {
    const char* vault = std::getenv("TESSARIL_DEAD_PASS_VAULT");
    const char* target = std::getenv("TESSARIL_DEAD_PASS_TARGET");
    const char* targetID = std::getenv("TESSARIL_DEAD_PASS_TARGET_ID");
    if (!vault || !target || !targetID) return 2;
    platform::FakeClock clock;  // the parent's clock, so that the claims' leases have not run out there
    VaultStore store(vault, FileManager::defaultManager(), clock);
    backup::BackupEngine engine(store, targetID, target, test::fixedKey(4), "key-1");
    std::thread killer([repository = fs::path(target) / "tlenc"] {
        for (;;) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(repository, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                struct stat info {};
                if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp") &&
                    ::stat(it->path().c_str(), &info) == 0 && info.st_size > (1 << 20))
                    ::kill(::getpid(), SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    killer.detach();
    store.beginBackupRun(targetID);
    engine.run(false);
    std::fprintf(stderr, "the pass ended before it was killed\n");
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "hold-gate") == 0) return holdGate();
    if (argc == 2 && std::strcmp(argv[1], "die-while-sealing") == 0) return dieWhileSealing();
    std::fprintf(stderr, "usage: %s hold-gate | die-while-sealing\n", argv[0]);
    return 2;
}
