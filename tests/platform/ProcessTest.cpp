/*
 * Runs real child processes and checks what reaches them (arguments, input, environment, working
 * folder, descriptors) and what comes back (output, exit code, signal). Most tests go through
 * runProcess, which does everything in one call; those that must act while the child exists spawn
 * a ChildProcess and then wait on it. The result tells apart a normal exit, a timeout, a
 * cancellation and a child whose status was lost.
 */
#include "platform/Process.hpp"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.hpp"

using namespace tessaril;
using namespace std::chrono_literals;

TEST(Process, RunsAnArgumentVectorWithoutAShell) {
    // Shell metacharacters in an argument stay one literal argument.
    auto result = platform::runProcess({"printf", "%s|%s", "a; rm -rf /", "$HOME"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "a; rm -rf /|$HOME");
}

TEST(Process, FeedsInputAndCollectsBothStreamsAndTheExitCode) {
    platform::ProcessOptions options;
    // A Linux pipe holds 64 KiB by default, so the input can't be handed over in one go before the
    // child starts reading; it has to be fed while the child runs.
    options.standardInput = std::string(200'000, 'x');  // more than a pipe buffer
    options.environment["TESSARIL_PROCESS_TEST"] = "value";
    // One command covers all three results: the byte count goes to standard output, the variable
    // to standard error, and the exit code is neither 0 nor 1.
    auto result = platform::runProcess({"/bin/sh", "-c", "wc -c; printf \"$TESSARIL_PROCESS_TEST\" >&2; exit 3"}, options);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.succeeded());
    // Parsed as a number because some versions of wc pad the count with spaces, and stoi skips
    // those and stops at the newline.
    EXPECT_EQ(std::stoi(result.standardOutput), 200000);
    EXPECT_EQ(result.standardError, "value");

    test::TempDir dir;
    options = {};
    options.workingDirectory = dir.path();
    EXPECT_EQ(platform::runProcess({"pwd"}, options).standardOutput, dir.path().string() + "\n");
}

TEST(Process, ATimeoutEndsTheWholeProcessGroup) {
    test::TempDir dir;
    auto marker = dir / "grandchild-alive";
    platform::ProcessOptions options;
    options.timeout = 300ms;
    options.terminationGrace = 200ms;
    // The child starts a grandchild that would write a marker later; the group kill must take it too.
    const auto started = std::chrono::steady_clock::now();
    // The subshell is started before the trap, so only the main shell and its sleep 30 ignore
    // SIGTERM. SIGTERM is due at about 300 ms and SIGKILL after the 200 ms grace, so the call
    // should return after roughly half a second, well before the grandchild's two seconds are up.
    auto result = platform::runProcess(
        {"/bin/sh", "-c", "(sleep 2; touch '" + marker.string() + "') & trap '' TERM; sleep 30"}, options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.terminatingSignal, SIGKILL);  // it ignored SIGTERM
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A surviving grandchild would write its marker two seconds after the start. Waiting 2.5 s
    // more after the call returned passes that moment, so a missing marker means it was killed and
    // not merely late.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, AStopRequestCancelsTheChild) {
    std::stop_source stop;
    auto child = platform::ChildProcess::spawn({"sleep", "30"});
    // The stop comes from another thread because wait blocks this one. The jthread joins in its
    // destructor, before the stop source it refers to is destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto result = child.wait(stop.get_token());
    EXPECT_TRUE(result.cancelled);
    // sleep does not handle SIGTERM, so the first, polite signal ends it and no SIGKILL follows.
    EXPECT_EQ(result.terminatingSignal, SIGTERM);
}

TEST(Process, AMissingProgramIsAnError) {
    EXPECT_THROW(platform::runProcess({"/nonexistent/tessaril-no-such-program"}), std::system_error);
    EXPECT_THROW(platform::runProcess({}), std::invalid_argument);
}

TEST(Process, HandsChosenDescriptorsAndAChosenEnvironmentToTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::ProcessOptions options;
    // The key is the number in the child and the value is the descriptor here. Both pipe ends are
    // close-on-exec, so the child can write to 5 only through this mapping.
    options.inheritedDescriptors[5] = fds[1];
    options.inheritEnvironment = false;
    options.environment["ONLY"] = "this";
    auto result = platform::runProcess({"/bin/sh", "-c", "printf through-5 >&5; env"}, options);
    ::close(fds[1]);
    char buffer[64] = {};
    // The write end is closed here by now, so if the child wrote nothing the read returns end of
    // file and does not block.
    ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "through-5");
    EXPECT_NE(result.standardOutput.find("ONLY=this"), std::string::npos);
    EXPECT_EQ(result.standardOutput.find("HOME="), std::string::npos);

    // A descriptor keeps its own number when asked to.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Equal numbers are a case of their own: dup2 onto the same descriptor does nothing and leaves
    // close-on-exec set, so the flag has to be cleared another way.
    options.inheritedDescriptors = {{fds[1], fds[1]}};
    result = platform::runProcess({"/bin/sh", "-c", "printf same >&" + std::to_string(fds[1])}, options);
    ::close(fds[1]);
    n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "same");

    // A descriptor opened without close-on-exec still does not leak into the child.
    int opened = ::open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor from 50 up with close-on-exec cleared, so a plain
    // fork and exec would pass it on.
    int leaky = ::fcntl(opened, F_DUPFD, 50);  // a high number that no child opens by itself
    ::close(opened);
    ASSERT_GE(leaky, 50);
    options.inheritedDescriptors = {};
    result = platform::runProcess({"/bin/sh", "-c", "ls /proc/self/fd"}, options);
    ::close(leaky);
    EXPECT_EQ(result.standardOutput.find(std::to_string(leaky) + "\n"), std::string::npos) << result.standardOutput;

    // Both mappings must be refused as invalid arguments: one that targets the child's standard
    // output, and one where 5 and 7 are each the source of the other.
    options.inheritedDescriptors = {{1, 7}};
    EXPECT_THROW(platform::runProcess({"true"}, options), std::invalid_argument);
    options.inheritedDescriptors = {{5, 7}, {7, 5}};
    EXPECT_THROW(platform::runProcess({"true"}, options), std::invalid_argument);
}

// Something else in the process (a library's SIGCHLD handler, a stray waitpid) may reap the child first: the
// wait must still end, and must not call that a success.
TEST(Process, AChildReapedByAnotherWaiterStillEndsTheWait) {
    struct Row {
        const char* name;
        bool captureOutput;
        std::chrono::milliseconds timeout;
        bool stopped;
    };
    const Row rows[] = {
        {"no output, no limit", false, 0ms, false},
        {"captured output", true, 0ms, false},
        {"with a time limit", false, 60s, false},
        {"stop already requested", false, 0ms, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::ProcessOptions options;
        options.captureOutput = row.captureOutput;
        options.timeout = row.timeout;
        auto child = platform::ChildProcess::spawn({"/bin/sh", "-c", "exit 0"}, options);
        int status = 0;
        // Reaping the child here takes its exit status away, so the later wait on the same process
        // can no longer learn it.
        ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());

        std::stop_source stop;
        if (row.stopped) stop.request_stop();
        // Shared with the thread because a failed assertion below returns from the test while the
        // detached thread may still be running and about to set the value.
        auto ended = std::make_shared<std::promise<platform::ProcessResult>>();
        auto outcome = ended->get_future();
        // Detached, so a wait that never ends fails this test instead of hanging the suite.
        std::thread([child = std::move(child), ended, token = stop.get_token()]() mutable {
            ended->set_value(child.wait(token));
        }).detach();
        // Has to come before get, which would block without limit if the wait never ended.
        ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
        const auto result = outcome.get();
        EXPECT_TRUE(result.lost);
        // The child did exit with 0, but that status went to the other waiter, so the result must
        // not claim success.
        EXPECT_FALSE(result.succeeded());
    }
}
