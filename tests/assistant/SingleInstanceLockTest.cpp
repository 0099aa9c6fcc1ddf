/*
 * Checks that the application lock has one holder at a time, both within a process and between two
 * processes. Each test works on a lock path in a temporary folder of its own, reached through
 * XDG_RUNTIME_DIR or passed to acquire().
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "assistant/SingleInstanceLock.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

using tessaril::assistant::SingleInstanceLock;

namespace {

TEST(SingleInstanceLockTest, OneHolderAtATime) {
    tessaril::test::TempDir root;
    tessaril::test::ScopedEnvironment environment;
    environment.set("XDG_RUNTIME_DIR", root.path().string());
    EXPECT_EQ(SingleInstanceLock::defaultPath(), root.path() / "com.tessaril.app.lock");

    auto first = SingleInstanceLock::acquire();
    ASSERT_TRUE(first.has_value());
    // A second attempt in the same process must fail too, not just one from another process.
    EXPECT_FALSE(SingleInstanceLock::acquire().has_value());
    // Destroying the held lock releases it.
    first.reset();
    EXPECT_TRUE(SingleInstanceLock::acquire().has_value());
}

TEST(SingleInstanceLockTest, ReleasedWhenTheHolderDies) {
    tessaril::test::TempDir root;
    auto path = root.path() / "app.lock";
    // The child's byte tells the parent that its attempt is over, so the parent does not race it
    // for the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto lock = SingleInstanceLock::acquire(path);
        char byte = lock ? '1' : '0';
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');
    EXPECT_FALSE(SingleInstanceLock::acquire(path).has_value());
    ::kill(child, SIGKILL);
    // After SIGKILL no destructor runs in the child, so the release has to come from the system.
    // Waiting for the child makes sure it has ended before the lock is tried again.
    int status;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(SingleInstanceLock::acquire(path).has_value());
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
