// Gives every test executable the same environment, whether CTest or a developer starts it: Qt without
// a display, and the resources, vector extension, source and build folders of this checkout. Values
// already set in the environment win.
//
// Each test process also gets user folders of its own (XDG config, data, cache and state homes): tests run
// side by side, and one that writes the app's settings (an interface language, a panel width) must not reach
// another that reads them, nor the developer's own settings. Processes a test starts, death-test children
// among them, share their parent's folders, and so does a helper program started with a home folder other
// than the account's (its parent made it a sandbox). Tests that need particular folders still set their own.
//
// A test process that crashes says where: standard output goes out line by line, so the test's last
// lines are not lost with the process, and a fatal signal writes its stack to standard error before the
// default action ends the process as before.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <filesystem>
#include <initializer_list>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

void writeCrashStack(int signalNumber) {
    // Only async-signal-safe calls here, apart from backtrace, which is loaded before the first crash.
    char line[96];
    const int length = std::snprintf(line, sizeof line, "\n*** test process stopped by signal %d (%s); its stack:\n",
                                     signalNumber, sigabbrev_np(signalNumber) ? sigabbrev_np(signalNumber) : "?");
    if (length > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(length));
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

void installCrashStack() {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder now, not inside a crashing process
    for (const int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = writeCrashStack;
        action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal, &action, nullptr);
    }
    // A stack overflow still gets its report.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    ::sigaltstack(&stack, nullptr);
}

// Marks a process whose user folders a test process made; its children keep them.
constexpr const char* privateFoldersVariable = "TESSARIL_TEST_PRIVATE_USER_FOLDERS";

std::string privateFoldersRoot;
pid_t privateFoldersOwner = 0;

void removePrivateUserFolders() {
    // A forked child that exits normally must not remove the folders its parent still uses.
    if (privateFoldersRoot.empty() || ::getpid() != privateFoldersOwner) return;
    std::error_code ignored;
    std::filesystem::remove_all(privateFoldersRoot, ignored);
}

bool homeIsTheAccountsOwn() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return true;
    const passwd* account = ::getpwuid(::getuid());
    if (!account || !account->pw_dir) return true;
    std::error_code failed;
    return std::filesystem::equivalent(home, account->pw_dir, failed) || failed;
}

constexpr const char* privateFoldersPrefix = "tessaril-test-user-";

// Test processes that end without their exit handlers (a crash, a time-out, a main that leaves with _Exit)
// leave their folders behind; the next test process removes those whose process is gone.
void removeFoldersOfEndedTests(const std::filesystem::path& temporary) {
    std::error_code failed;
    for (std::filesystem::directory_iterator entry(temporary, failed), end; !failed && entry != end;
         entry.increment(failed)) {
        const std::string name = entry->path().filename().string();
        if (name.rfind(privateFoldersPrefix, 0) != 0) continue;
        const std::string rest = name.substr(std::char_traits<char>::length(privateFoldersPrefix));
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos) continue;
        char* parsedEnd = nullptr;
        const long pid = std::strtol(rest.c_str(), &parsedEnd, 10);
        if (parsedEnd != rest.c_str() + dash || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry->path(), ignored);
    }
}

void usePrivateUserFolders() {
    if (const char* inherited = std::getenv(privateFoldersVariable); inherited && *inherited) return;
    if (!homeIsTheAccountsOwn()) return;
    // The pinned real models stay in the developer's cache: they are large and fetched once.
    if (!std::getenv("TESSARIL_TEST_MODEL_CACHE")) {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        std::string models;
        if (cache && cache[0] == '/') models = std::string(cache) + "/tessaril-test-models";
        else if (home && *home) models = std::string(home) + "/.cache/tessaril-test-models";
        if (!models.empty()) ::setenv("TESSARIL_TEST_MODEL_CACHE", models.c_str(), 1);
    }
    const char* named = std::getenv("TMPDIR");
    const std::string temporary = named && *named ? named : "/tmp";
    removeFoldersOfEndedTests(temporary);
    // The process id in the name tells a later test process whether the folders are still in use.
    std::string pattern = temporary + "/" + privateFoldersPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("test environment: no private user folders");
        std::abort();
    }
    privateFoldersRoot = pattern;
    privateFoldersOwner = ::getpid();
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                           std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
        const std::string path = privateFoldersRoot + "/" + folder;
        ::mkdir(path.c_str(), 0700);
        ::setenv(variable, path.c_str(), 1);
    }
    ::setenv(privateFoldersVariable, privateFoldersRoot.c_str(), 1);
    std::atexit(removePrivateUserFolders);
}

struct TestEnvironmentDefaults {
    TestEnvironmentDefaults() {
        usePrivateUserFolders();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        ::setenv("TESSARIL_RESOURCES_DIR", TESSARIL_TEST_RESOURCES_DIR, 0);
        ::setenv("TESSARIL_SQLITE_VEC_PATH", TESSARIL_TEST_SQLITE_VEC_PATH, 0);
        ::setenv("TESSARIL_SOURCE_DIR", TESSARIL_TEST_SOURCE_DIR, 0);
        ::setenv("TESSARIL_BINARY_DIR", TESSARIL_TEST_BINARY_DIR, 0);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        installCrashStack();
    }
};

const TestEnvironmentDefaults defaults;

}  // namespace
