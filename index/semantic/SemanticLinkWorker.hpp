#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "models/scheduler/ModelScheduler.hpp"
#include "platform/Clock.hpp"
#include "platform/DeviceConditions.hpp"
#include "vault/VaultStore.hpp"

// Drives the background semantic-link jobs: claims one job at a time from the vault store under its lease,
// lets the store compute and write the links, and closes or defers the job. It holds back while a search or a
// read-aloud session is open in the model scheduler, in the power-saving profile, when the machine is hot, or
// when less than 1 GiB of memory is available; it polls every 2 s while idle.
namespace tessaril::semantic {

class SemanticLinkWorker {
public:
    using LinksChanged = std::function<void()>;
    // Runs one claimed job in the store; true when its links were written and the job closed as succeeded.
    using JobRunner = std::function<bool(const SemanticLinkJobClaim&, std::stop_token)>;

    struct Options {
        const platform::Clock* clock = nullptr;                  // default: the system clock
        const platform::DeviceConditions* conditions = nullptr;  // default: the scheduler's view of the machine
        JobRunner runJob;                                        // default: the store's own job run
    };

    SemanticLinkWorker(std::shared_ptr<VaultStore> store, std::shared_ptr<models::ModelScheduler> scheduler,
                       LinksChanged onLinksChanged, Options options);
    SemanticLinkWorker(std::shared_ptr<VaultStore> store, std::shared_ptr<models::ModelScheduler> scheduler,
                       LinksChanged onLinksChanged)
        : SemanticLinkWorker(std::move(store), std::move(scheduler), std::move(onLinksChanged), Options{}) {}
    ~SemanticLinkWorker();

    void start();
    // Cancels the loop and the running job; waits until the loop has handled that job's outcome and ended.
    void stop();
    // Cancels the running job (if any) so that it is deferred without counting the attempt.
    void pauseForSpeech();

    const std::string& runnerID() const { return runnerID_; }
    bool isRunning();

    static constexpr std::chrono::seconds idleWait{2};
    static constexpr std::uint64_t memoryThreshold = 1'073'741'824ull;

private:
    void runLoop(std::stop_token stop);
    bool gateOpen();
    void wait(std::stop_token stop);
    void defer(const SemanticLinkJobClaim& claim);
    void handleError(const SemanticLinkJobClaim& claim, const std::string& message);

    std::shared_ptr<VaultStore> store_;
    std::shared_ptr<models::ModelScheduler> scheduler_;
    LinksChanged onLinksChanged_;
    const platform::Clock& clock_;
    const platform::DeviceConditions& conditions_;
    JobRunner runJob_;
    const std::string runnerID_;

    std::mutex mutex_;
    std::optional<std::jthread> loopTask_;
    std::optional<std::stop_source> currentLinkTask_;
    bool speechPauseRequested_ = false;
};

}  // namespace tessaril::semantic
