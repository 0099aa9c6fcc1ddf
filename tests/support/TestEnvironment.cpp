// Gives every test executable the same environment, whether CTest or a developer starts it: Qt without
// a display, and the resources, vector extension, source and build folders of this checkout. Values
// already set in the environment win.
//
// A test process that crashes says where: standard output goes out line by line, so the test's last
// lines are not lost with the process, and a fatal signal writes its stack to standard error before the
// default action ends the process as before.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <initializer_list>
#include <unistd.h>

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

struct TestEnvironmentDefaults {
    TestEnvironmentDefaults() {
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
