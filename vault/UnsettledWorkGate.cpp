/*
 * Makes reads and windows of unsettled work exclude each other through one mutex, one condition
 * variable and a few counters. A Window waits for the running reads to end and then records its
 * thread as owner; a Reading waits until no window is open or waiting and then counts itself. A
 * per-thread list of gates tells a nested read from an outer one, so a thread does not end up
 * waiting for itself.
 */
#include "vault/UnsettledWorkGate.hpp"

#include <algorithm>
#include <vector>

namespace tessaril {

namespace {
// The gates this thread is reading through, innermost last.
thread_local std::vector<const UnsettledWorkGate*> gatesReadOnThisThread;
}  // namespace

bool UnsettledWorkGate::isReadingOnThisThread() const {
    return std::find(gatesReadOnThisThread.begin(), gatesReadOnThisThread.end(), this) != gatesReadOnThisThread.end();
}

UnsettledWorkGate::Window::Window(UnsettledWorkGate& gate) : gate_(gate) {
    std::unique_lock lock(gate.mutex_);
    if (gate.windowDepth_ > 0 && gate.windowOwner_ == std::this_thread::get_id()) {
        ++gate.windowDepth_;
        return;
    }
    // A read running on this very thread (an operation started from inside a read) is not waited for.
    const int ownReads = gate.isReadingOnThisThread() ? 1 : 0;
    // Raised before the wait so that new reads queue behind the window; otherwise overlapping
    // reads could keep runningReads_ above the limit and the window might not open.
    gate.windowWaiting_ = true;
    gate.changed_.wait(lock, [&] { return gate.runningReads_ <= ownReads; });
    gate.windowWaiting_ = false;
    gate.windowDepth_ = 1;
    gate.windowOwner_ = std::this_thread::get_id();
}

UnsettledWorkGate::Window::~Window() {
    std::lock_guard lock(gate_.mutex_);
    // Only the outermost window releases the reads: at depth 2, the inner destructor leaves 1 and
    // the gate stays closed.
    if (--gate_.windowDepth_ == 0) {
        gate_.windowOwner_ = {};
        gate_.changed_.notify_all();
    }
}

UnsettledWorkGate::Reading::Reading(UnsettledWorkGate& gate) {
    if (gate.isReadingOnThisThread()) return;
    std::unique_lock lock(gate.mutex_);
    if (gate.windowDepth_ > 0 && gate.windowOwner_ == std::this_thread::get_id()) return;
    if (gate.windowDepth_ > 0 || gate.windowWaiting_) {
        ++gate.waitingReads_;
        gate.changed_.notify_all();
        gate.changed_.wait(lock, [&] { return gate.windowDepth_ == 0 && !gate.windowWaiting_; });
        --gate.waitingReads_;
    }
    ++gate.runningReads_;
    gate_ = &gate;
    gatesReadOnThisThread.push_back(&gate);
}

UnsettledWorkGate::Reading::~Reading() {
    if (!gate_) return;
    gatesReadOnThisThread.erase(std::find(gatesReadOnThisThread.begin(), gatesReadOnThisThread.end(), gate_));
    std::lock_guard lock(gate_->mutex_);
    --gate_->runningReads_;
    gate_->changed_.notify_all();
}

int UnsettledWorkGate::waitingReads() const {
    std::lock_guard lock(mutex_);
    return waitingReads_;
}

}  // namespace tessaril
