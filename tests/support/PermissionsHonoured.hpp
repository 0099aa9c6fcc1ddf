#pragma once

#include <functional>

namespace tessaril::test {

// Runs `work` on a thread of its own whose effective capabilities lack the file-permission overrides
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that a folder made unreadable with chmod is unreadable even
// when the tests run as root. Capabilities belong to one thread on Linux: the rest of the process keeps
// its own. An exception thrown by `work` is rethrown here.
void runHonouringPermissions(const std::function<void()>& work);

// The same for the calling thread, for good: for a thread that the test owns and ends (an actor's own
// executor, reached through the actor).
void honourPermissionsOnThisThread();

}  // namespace tessaril::test
