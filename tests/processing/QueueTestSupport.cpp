/*
 * Lets tests script what the summary and visual steps do, and moves a real processing queue
 * through fake time. The queue's threads call the scripted runners while the test thread reads the
 * recorded calls, so both sides meet under mutexes. SetUp fills the services, makeQueue builds the
 * queue from them, and addJob writes rows straight into the vault for the queue to claim. The
 * drive helpers rest on advanceWhileIdle, which lets the clock move only while the loop sleeps,
 * and waitFor bounds each wait in real time.
 */
#include "tests/processing/QueueTestSupport.hpp"

#include <fstream>

#include "platform/Errors.hpp"

namespace tessaril::test {

void ScriptedSummary::runSummaryStep(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                                     const processing::StepContext& context) {
    ScriptedStep step;
    {
        // The step is copied under the lock but run after it is released. A step blocked in a Gate
        // would otherwise hold the mutex and stall calls(), contexts() and set() on the test
        // thread. Job id and context are recorded in the same locked section, so equal indexes
        // belong to the same call.
        std::lock_guard guard(mutex_);
        calls_.push_back(jobID);
        contexts_.push_back(context);
        step = step_;
    }
    // With no script set, or after set(nullptr), the step simply returns, which the queue counts
    // as success.
    if (step) step(itemID, contentVersion, jobID, context);
}

// Takes effect from the next call; a step already running keeps the copy it started with.
void ScriptedSummary::set(ScriptedStep step) {
    std::lock_guard guard(mutex_);
    step_ = std::move(step);
}

std::vector<std::string> ScriptedSummary::calls() {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::vector<processing::StepContext> ScriptedSummary::contexts() {
    std::lock_guard guard(mutex_);
    return contexts_;
}

void ScriptedVisual::process(const std::string& itemID, std::int64_t contentVersion, const std::string& jobID,
                             const processing::StepContext& context) {
    ScriptedStep step;
    {
        std::lock_guard guard(mutex_);
        calls_.push_back(jobID);
        step = step_;
    }
    if (step) step(itemID, contentVersion, jobID, context);
}

void ScriptedVisual::set(ScriptedStep step) {
    std::lock_guard guard(mutex_);
    step_ = std::move(step);
}

std::vector<std::string> ScriptedVisual::calls() {
    std::lock_guard guard(mutex_);
    return calls_;
}

// There is no way to close it again: once open, later waits return at once.
void Gate::open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
}

void Gate::wait(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Returns the predicate's value, so a gate that is open counts as opened even when stop was
    // requested too; only a stop at a closed gate throws. The count is lowered before the throw,
    // so isWaiting() stays right after a cancellation.
    const bool opened = changed_.wait(lock, stop, [this] { return open_; });
    --waiting_;
    if (!opened) throw platform::CancellationError();
}

void QueueFixture::SetUp() {
    IndexFixture::SetUp();
    // The fixture keeps ownership of the store; the empty deleter lets the services share the
    // pointer without ever freeing it.
    shared = std::shared_ptr<VaultStore>(store.get(), [](VaultStore*) {});
    models::ModelScheduler::Options options;
    options.clock = &schedulerClock;
    options.conditions = &schedulerConditions;
    options.diagnostics = [](const std::string&, const std::map<std::string, std::string>&,
                             const std::vector<std::string>&) {};
    scheduler = std::make_shared<models::ModelScheduler>(schedulerLogs / "model-scheduler.log", nullptr, options);
    services.store = shared;
    services.summaryPipeline = summary;
    services.visualPipeline = visual;
    services.modelScheduler = scheduler;
    services.taskLogDirectoryURL = taskLogFolder();
}

void QueueFixture::TearDown() {
    // The queue goes first, since its threads use the services, the clocks and the log vector. The
    // store goes last, because `shared` does not keep it alive.
    queue.reset();
    services = {};
    if (scheduler) scheduler->shutdown();
    scheduler.reset();
    IndexFixture::TearDown();
}

processing::ItemProcessingQueue& QueueFixture::makeQueue() {
    processing::ItemProcessingQueue::Environment environment;
    environment.clock = &queueClock;
    environment.conditions = &queueConditions;
    environment.systemLog = [this](const std::string& line) {
        // The queue may log from its own threads, hence the lock shared with systemLogLines().
        std::lock_guard guard(logMutex);
        logged.push_back(line);
    };
    queue = std::make_unique<processing::ItemProcessingQueue>(services, environment);
    return *queue;
}

std::string QueueFixture::addJob(const std::string& jobID, const std::string& itemID, int priority,
                                 const std::vector<StepSpec>& steps, std::int64_t createdOffset) {
    write([&](sqlite::Connection& c) {
        const std::int64_t created = now() + createdOffset;
        // The content version is taken from the item's row, so the item must be added first; an
        // unknown item id selects nothing and inserts no job. The job's max_attempts comes from
        // its first step, or 3 without steps. `createdOffset` shifts only the creation and update
        // times, and the job is due now either way.
        c.execute(
            "INSERT INTO processing_jobs (id, item_id, content_version, pipeline_kind, status, priority, max_attempts,"
            " next_attempt_at, created_at, updated_at) SELECT ?1, ?2, content_version, 'test_' || ?1, 'pending', ?3, ?4,"
            " ?5, ?6, ?6 FROM items WHERE id = ?2",
            jobID, itemID, priority, steps.empty() ? 3 : steps.front().maxAttempts, now(), created);
        int order = 0;
        for (const auto& step : steps) {
            c.execute(
                "INSERT INTO processing_steps (id, job_id, step_order, step_kind, status, max_attempts, timeout_seconds,"
                " next_attempt_at, created_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7, ?7)",
                jobID + "-" + step.kind, jobID, order++, step.kind, step.maxAttempts, step.timeoutSeconds, now());
        }
    });
    return jobID;
}

bool QueueFixture::waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
    // Measured on the real clock, since the fake one may be standing still while the queue's
    // threads work.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool QueueFixture::waitForSleepers(int count) {
    return waitFor([&] { return queueClock.active() >= count; });
}

bool QueueFixture::driveUntil(const std::function<bool()>& predicate, std::chrono::milliseconds step,
                              std::chrono::milliseconds limit) {
    std::chrono::milliseconds driven{0};
    while (!predicate()) {
        // Checked before each advance, so the last step may overshoot: a 25 s step with a 60 s
        // limit advances three times, to 75 s.
        if (driven >= limit) {
            ADD_FAILURE() << "condition not reached within " << limit.count() << " ms of fake time";
            return false;
        }
        // False means that the predicate held first or that a wait ran out and has already failed
        // the test; asking the predicate again tells the two apart.
        if (!advanceWhileIdle(step, predicate)) return predicate();
        driven += step;
    }
    return true;
}

void QueueFixture::driveFor(std::chrono::milliseconds total, std::chrono::milliseconds step) {
    // A total that is no multiple of the step is rounded up: 2500 ms in steps of 1 s moves the
    // clock by 3 s.
    for (std::chrono::milliseconds driven{0}; driven < total; driven += step) {
        if (!advanceWhileIdle(step, [] { return false; })) return;
    }
}

bool QueueFixture::advanceWhileIdle(std::chrono::milliseconds step, const std::function<bool()>& stopWhen) {
    // Time moves on only while the loop sleeps idle: no step runs and only the loop sleeps on the clock.
    if (!waitFor([&] { return stopWhen() || (!queue->currentClaim() && queueClock.active() >= 1); })) return false;
    if (stopWhen()) return false;
    // Read before the clock moves; read afterwards, it could already include the woken sleeper's
    // next sleep, and the wait below would miss it.
    const long entries = queueClock.entries();
    clock.advance(step);
    // The sleeper has run once a new sleep began (the loop's next pass, or a claimed step's own sleeps).
    return waitFor([&] { return stopWhen() || queueClock.entries() > entries; });
}

std::string QueueFixture::stepRow(const std::string& jobID, const std::string& kind) {
    // Gives one comparable string, such as "retry_wait 0 resource_deferred", with "-" for a null
    // error code.
    return value<std::string>(
        "SELECT status || ' ' || attempt_count || ' ' || coalesce(last_error_code, '-') FROM processing_steps"
        " WHERE job_id = ? AND step_kind = ?",
        jobID, kind);
}

std::string QueueFixture::jobRow(const std::string& jobID) {
    return value<std::string>(
        "SELECT status || ' ' || attempt_count || ' ' || coalesce(last_error_code, '-') FROM processing_jobs WHERE id = ?",
        jobID);
}

std::vector<std::string> QueueFixture::taskLogLines() {
    std::vector<std::string> lines;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // The error code keeps a folder that does not exist yet from throwing; the result is then
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator(taskLogFolder(), error)) files.push_back(entry.path());
    // Directory order is unspecified, so sorting by path makes the order of lines repeatable
    // across files.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> QueueFixture::systemLogLines() {
    std::lock_guard guard(logMutex);
    return logged;
}

}  // namespace tessaril::test
