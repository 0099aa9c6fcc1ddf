/*
 * Drops two capabilities from the effective set of one thread with the raw capget and capset
 * system calls, and can run a callable on a short-lived thread prepared that way.
 */
#include "tests/support/PermissionsHonoured.hpp"

#include <exception>
#include <linux/capability.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tessaril::test {

void honourPermissionsOnThisThread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // The permitted set is written back as it was read; only the effective bits are cleared.
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    // pid 0 in the header: this thread only.
    if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

void runHonouringPermissions(const std::function<void()>& work) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            honourPermissionsOnThisThread();
            work();
        } catch (...) {
            // An exception leaving the thread function would end the process through
            // std::terminate, so it is kept until after the join.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaril::test
