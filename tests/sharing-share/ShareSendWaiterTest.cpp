// The waiter of one piece in flight: the first outcome decides it, later ones change nothing, and a waiter
// decided before anyone waits lets the wait return (or throw) at once.

#include <gtest/gtest.h>

#include <future>

#include "sharing/share/SharePackageHTTPServer_impl.hpp"

namespace tessaril::test {
namespace {

using sharing::SendWaiter;
using sharing::ShareCancelled;
using sharing::ShareStreamError;

enum class Outcome { sent, cancelled, timedOut };

std::exception_ptr failureOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::sent: return nullptr;
        case Outcome::cancelled: return std::make_exception_ptr(ShareCancelled());
        case Outcome::timedOut: return std::make_exception_ptr(ShareStreamError(ShareStreamError::Case::timeout));
    }
    return nullptr;
}

// What a wait ends with: returned, cancelled or timed out.
Outcome waitOutcome(SendWaiter& waiter) {
    try {
        waiter.wait();
        return Outcome::sent;
    } catch (const ShareCancelled&) {
        return Outcome::cancelled;
    } catch (const ShareStreamError&) {
        return Outcome::timedOut;
    }
}

TEST(ShareSendWaiter, TheFirstOutcomeDecidesAndAnEarlyOneEndsTheWaitAtOnce) {
    struct Row {
        std::vector<Outcome> completions;  // in order, all before the wait
    };
    const std::vector<Row> rows{
        {{Outcome::sent}},
        {{Outcome::cancelled}},
        {{Outcome::timedOut}},
        {{Outcome::sent, Outcome::cancelled}},
        {{Outcome::cancelled, Outcome::sent}},
        {{Outcome::timedOut, Outcome::cancelled, Outcome::sent}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.completions.front()) * 10 + static_cast<int>(row.completions.size()));
        SendWaiter waiter;
        EXPECT_FALSE(waiter.isDecided());
        for (std::size_t i = 0; i < row.completions.size(); ++i)
            EXPECT_EQ(waiter.complete(failureOf(row.completions[i])), i == 0);
        EXPECT_TRUE(waiter.isDecided());
        // Decided already: the wait does not block; run apart so that a blocking wait fails instead of hanging.
        auto waited = std::async(std::launch::async, [&] { return waitOutcome(waiter); });
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(waited.get(), row.completions.front());
        // A second wait gives the same outcome.
        EXPECT_EQ(waitOutcome(waiter), row.completions.front());
    }
}

TEST(ShareSendWaiter, AWaitUnderWayEndsWithTheOutcomeThatDecides) {
    for (const Outcome outcome : {Outcome::sent, Outcome::cancelled, Outcome::timedOut}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        SendWaiter waiter;
        std::promise<void> started;
        auto waited = std::async(std::launch::async, [&] {
            started.set_value();
            return waitOutcome(waiter);
        });
        started.get_future().wait();
        EXPECT_TRUE(waiter.complete(failureOf(outcome)));
        EXPECT_FALSE(waiter.complete(failureOf(outcome == Outcome::sent ? Outcome::cancelled : Outcome::sent)));
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(waited.get(), outcome);
    }
}

}  // namespace
}  // namespace tessaril::test
