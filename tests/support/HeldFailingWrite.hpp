#pragma once

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "tests/support/ScanGate.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

// Makes the store's writer hold the first statement that fires `triggerEvent` (for example
// "BEFORE UPDATE OF content_version ON main.items") inside its transaction until `gate` is released, and then
// fail it, so the operation that wrote it is caught half done and takes its work back. The trigger is a
// temporary one of the writer connection: readers never fire it. `gate` must outlive the store's writer.
inline void holdThenFailWrite(VaultStore& store, ScanGate& gate, const std::string& triggerEvent) {
    store.database().write([&](sqlite::Connection& c) {
        sqlite3_create_function(
            c.handle(), "tessaril_test_hold", 0, SQLITE_UTF8, &gate,
            [](sqlite3_context* context, int, sqlite3_value**) {
                static_cast<ScanGate*>(sqlite3_user_data(context))->hold();
                sqlite3_result_null(context);
            },
            nullptr, nullptr);
        c.execute("CREATE TEMP TRIGGER tessaril_test_held_write " + triggerEvent +
                  " BEGIN SELECT tessaril_test_hold(); SELECT RAISE(ABORT, 'the test failed this write'); END");
    });
}

// Waits until each of `reads` has answered or is held back by the store's gate of unsettled work.
template <typename Future>
void waitAnsweredOrHeld(VaultStore& store, std::vector<Future>& reads) {
    auto answered = [&] {
        long count = 0;
        for (auto& read : reads) count += read.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
        return count;
    };
    while (answered() + store.unsettledWork().waitingReads() < static_cast<long>(reads.size())) {
    }
}

}  // namespace tessaril::test
