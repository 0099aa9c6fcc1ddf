#include <cstdlib>
#include <limits>

#include "platform/Errors.hpp"
#include "tests/vault-index/IndexFixture.hpp"

using namespace tessaril;

namespace {

constexpr std::int64_t lease = 15'000;
using Model = VaultStore::ProcessingModel;

class ProcessingRecoveryTest : public test::IndexFixture {
protected:
    ProcessingStepClaim claimFor(const std::string& item) {
        addItem(item, item + ".md");
        write([&](sqlite::Connection& c) { VaultStore::enqueueItemCardIndexJob(c, item, 1, now(), 5); });
        auto claim = store->claimNextProcessingStep("r", lease);
        EXPECT_TRUE(claim);
        return *claim;
    }
    std::string job(const std::string& id) {
        return value<std::string>("SELECT status || ' ' || coalesce(last_error_code, '-') FROM processing_jobs WHERE id = ?", id);
    }
};

TEST_F(ProcessingRecoveryTest, QuarantinedWorkWaitsUntilTheNextLaunchRecoversIt) {
    const auto claim = claimFor("a");
    store->quarantineProcessingStep(claim, "r", Model::embedding, now(), VaultStore::quarantineMessage(Model::embedding));
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    EXPECT_EQ(value<std::int64_t>("SELECT next_attempt_at FROM processing_steps WHERE id = ?", claim.stepID),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(store->claimNextProcessingStep("r", lease));
    EXPECT_THROW(store->retryItemProcessing("a"), VaultStore::ProcessingRetryError);

    // Reopening in this same launch leaves it alone; another launch (a second process) recovers it.
    const auto root = store->rootURL();
    store.reset();
    store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    store.reset();
    const std::string command = std::string(TESSARIL_OPEN_VAULT_HELPER) + " '" + root.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    store = std::make_unique<VaultStore>(root, FileManager::defaultManager(), clock);
    EXPECT_EQ(job(claim.jobID), "retry_wait recovered_after_restart");
    EXPECT_EQ(value<std::string>("SELECT status || ' ' || last_error_code FROM processing_steps WHERE id = ?", claim.stepID),
              "retry_wait recovered_after_restart");
    clock.setNow(std::chrono::system_clock::now() + std::chrono::seconds(1));  // the other launch used the wall clock
    EXPECT_TRUE(store->claimNextProcessingStep("r", lease));
}

TEST_F(ProcessingRecoveryTest, SameLaunchRecoveryAndVisionQuarantine) {
    const auto claim = claimFor("a");
    execute("UPDATE processing_steps SET attempt_count = 3");
    store->quarantineProcessingStep(claim, "r", Model::language, now(), VaultStore::quarantineMessage(Model::language));
    store->retryModelUnresponsiveJobs(Model::embedding);  // another model: untouched
    EXPECT_EQ(job(claim.jobID), "retry_wait model_unresponsive");
    store->retryModelUnresponsiveJobs(Model::language);
    EXPECT_EQ(job(claim.jobID), "failed safe_model_recovery");

    const auto visual = claimFor("b");
    // A runner that lost the job cannot quarantine it, and the step stays as it was.
    try {
        store->quarantineProcessingStep(visual, "someone-else", Model::vision, now(), "m");
        FAIL();
    } catch (const platform::DomainError& error) {
        EXPECT_EQ(error.domain(), "Tessaril.Processing");
        EXPECT_EQ(error.code(), 409);
        EXPECT_STREQ(error.what(), "Cannot fail a visual job whose lease was lost.");
    }
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_steps WHERE id = ?", visual.stepID), "running");
    store->quarantineProcessingStep(visual, "r", Model::vision, now(), "m");
    EXPECT_EQ(job(visual.jobID), "failed visual_timeout");
}

TEST_F(ProcessingRecoveryTest, CancelRetryAndRepair) {
    EXPECT_EQ(store->repairProcessingQueue(), 0);
    const auto claim = claimFor("a");
    write([&](sqlite::Connection& c) { VaultStore::enqueueNativeDocumentJob(c, "a", 1, now() + 1); });
    store->cancelItemProcessing("a");
    EXPECT_EQ(value<std::string>("SELECT status || cancellation_requested FROM processing_jobs WHERE id = ?", claim.jobID),
              "running1");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_jobs WHERE pipeline_kind = 'native_document_v1'"),
              "cancelled");
    EXPECT_TRUE(store->isProcessingClaimAbandoned(claim.jobID));
    store->cancelClaimedStep(claim, "r");

    // Retry restarts the newest cancelled or failed job (by creation) at priority 100; succeeded steps stay.
    execute("UPDATE processing_steps SET status = 'succeeded' WHERE step_kind = 'parse'");
    advance(10);
    store->retryItemProcessing("a");
    EXPECT_EQ(value<std::string>("SELECT status || priority || cancellation_requested FROM processing_jobs"
                                 " WHERE pipeline_kind = 'native_document_v1'"),
              "pending1000");
    EXPECT_EQ(value<std::string>("SELECT status FROM processing_steps WHERE step_kind = 'parse'"), "succeeded");
    EXPECT_TRUE(store->hasUserPriorityProcessing(now()));

    // The item moves on: repair cancels its waiting job and that job's steps.
    execute("UPDATE items SET content_version = 2");
    EXPECT_GT(store->repairProcessingQueue(), 0);
    EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM processing_steps WHERE status IN ('pending', 'retry_wait')"), 0);
    EXPECT_EQ(store->repairProcessingQueue(), 0);
}

}  // namespace
