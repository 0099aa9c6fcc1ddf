/*
 * Drives the model scheduler through leases, queueing, idle timers, sessions, maintenance,
 * quarantine and shutdown, and checks it through returned errors, model state and the event log.
 * Calls that block run on std::async threads, gates or stop-token loops hold an operation in
 * place, and eventually polls until the scheduler has reached the state the next step needs.
 * Deadlines and idle timers follow the fake clock, so a test makes them pass by advancing it. The
 * short real sleeps only give background threads time to do something they should not.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/Errors.hpp"
#include "platform/Uuid.hpp"
#include "tests/model-scheduler/SchedulerTestSupport.hpp"

namespace tessaril::models::testing {
namespace {

using platform::CancellationError;

// Returns a copy of the SchedulerError that the call threw, or nothing if the call returned
// normally. Exceptions of other types pass through; inside std::async they are stored in the
// future and thrown again by get().
template <typename F>
std::optional<SchedulerError> schedulerErrorOf(F&& call) {
    try {
        call();
    } catch (const SchedulerError& error) {
        return error;
    }
    return std::nullopt;
}

class ModelSchedulerTest : public SchedulerFixture {};

// Covers the order of grants and who may make whom yield. Two userInitiated requests queue behind
// a running userInitiated lease and leave it alone; the search that comes last stops it and is
// granted first. The other two then follow in the order they arrived.
TEST_F(ModelSchedulerTest, OrderAndPreemptionWithOneRequestToYield) {
    // A userInitiated operation runs and honours its stop token.
    Gate running;
    auto first = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 180s, 30s, "generate", 5, true,
                                       [&](std::stop_token stop) {
                                           {
                                               // The arrival is counted by hand because pass()
                                               // would hold the thread until the gate is released,
                                               // while this operation has to end by watching its
                                               // stop token.
                                               std::lock_guard g(running.mutex);
                                               ++running.arrived;
                                           }
                                           while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                           // The caller still sees a preempted error, because the
                                           // lease was marked when the search asked for its place.
                                           // In the maintenance test, where the lease is not
                                           // marked, the same throw reaches the caller as it is.
                                           throw CancellationError();
                                           // Never reached: it makes the lambda's return type int
                                           // instead of void, as runAttempt<int> needs.
                                           return 0;
                                       });
        });
    });
    ASSERT_TRUE(eventually([&] { return running.count() == 1; }));

    std::mutex orderMutex;
    std::vector<std::string> grants;
    Gate holdSearch;
    // Takes a lease by hand and records its label before finishing it. As the lease is still held
    // during the push, the next grant cannot come in between, and the order of labels is the order
    // of grants.
    auto request = [&](std::string label, Priority priority, Gate* hold) {
        std::string id = platform::randomUUID();
        scheduler->acquire(id, Model::language, priority, "generate", 1, true);
        {
            std::lock_guard g(orderMutex);
            grants.push_back(label);
        }
        if (hold) hold->pass();
        scheduler->finish(id, Model::language, true);
    };
    auto userA = std::async(std::launch::async, request, "userA", Priority::userInitiated, nullptr);
    // The queue must show the first request before the second thread starts; otherwise userA and
    // userB could queue in either order and the final comparison would be a matter of luck.
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    auto userB = std::async(std::launch::async, request, "userB", Priority::userInitiated, nullptr);
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 2; }));
    EXPECT_EQ(countEvents("preempt_requested"), 0);  // userInitiated does not preempt
    // The gate keeps the search lease open after its grant, so the refusal below is tested while a
    // search is running.
    auto search = std::async(std::launch::async, request, "search", Priority::search, &holdSearch);

    auto preempted = first.get();
    ASSERT_TRUE(preempted.has_value());
    EXPECT_EQ(preempted->kind(), SchedulerError::Kind::preempted);
    // The expected text is Simplified Chinese, the language in force under the fixture's
    // environment. The last test in the file switches that environment.
    EXPECT_EQ(preempted->localizedDescription(), "后台模型任务已为搜索让位。");

    ASSERT_TRUE(eventually([&] { return holdSearch.count() == 1; }));
    // A background request is refused at once here instead of being queued, which is why this
    // acquire can run on the test's own thread without blocking it.
    auto refused = schedulerErrorOf([&] {
        scheduler->acquire(platform::randomUUID(), Model::language, Priority::background, "generate", 1, true);
    });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->kind(), SchedulerError::Kind::deferred);
    EXPECT_EQ(refused->localizedDescription(), "等待模型资源。");
    // The running lease has search priority itself, so it is not below the given one and must not
    // be asked to yield. The count of one preempt_requested event further down covers this call
    // too.
    scheduler->preemptLowerPriority(Priority::search);  // nothing lower is running now
    holdSearch.release();
    search.get();
    userA.get();
    userB.get();
    EXPECT_EQ(grants, (std::vector<std::string>{"search", "userA", "userB"}));
    EXPECT_EQ(countEvents("preempt_requested"), 1);
    // The four are first, userA, userB and search; the background request was refused without
    // taking an order number.
    EXPECT_EQ(scheduler->nextOrder(), 4u);  // every lease request is queued once
}

// Both calls name a priority above background, so both reach the same lease. The first marks it
// and writes the event; the second finds it marked already and writes nothing.
TEST_F(ModelSchedulerTest, SecondPreemptionCallsCancelAgainButLogsOnce) {
    std::atomic<int> stops{0};
    Gate gate;
    auto running = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            scheduler->runAttempt<int>(Model::embedding, Priority::background, 90s, 30s, "embed_passages", 2, true,
                                       [&](std::stop_token stop) {
                                           std::stop_callback onStop(stop, [&] { ++stops; });
                                           // The gate does not react to the stop token, so the
                                           // lease is still active when the second call arrives.
                                           // If the operation ended on the first stop, the second
                                           // call would find nothing to act on.
                                           gate.pass();
                                           // This value never reaches the caller: a lease marked
                                           // preempted ends in the preempted error even when its
                                           // operation returns normally.
                                           return 1;
                                       });
        });
    });
    ASSERT_TRUE(eventually([&] { return gate.count() == 1; }));
    scheduler->preemptLowerPriority(Priority::userInitiated);
    scheduler->preemptLowerPriority(Priority::search);
    EXPECT_EQ(countEvents("preempt_requested"), 1);
    gate.release();
    auto error = running.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SchedulerError::Kind::preempted);
    EXPECT_EQ(stops.load(), 1);  // one stop source: requested on the first call
}

// A runner's stop handler runs on the thread that asks the lease to stop; when it calls back into the
// scheduler (here: asks whether its model is available), every way of stopping a lease must have released
// the scheduler's lock first, or that thread deadlocks on itself.
TEST_F(ModelSchedulerTest, StopHandlersMayCallBackIntoTheScheduler) {
    // One way to make the scheduler stop a running lease, with a name for failure messages.
    struct Way {
        const char* name;
        std::function<void(ModelScheduler&)> stop;
    };
    const std::vector<Way> ways = {
        {"preemption", [](ModelScheduler& s) { s.preemptLowerPriority(Priority::search); }},
        {"search session", [](ModelScheduler& s) { s.beginSearchSession(); }},
        {"speech session", [](ModelScheduler& s) { s.beginSpeechSession("speech"); }},
        {"maintenance", [](ModelScheduler& s) { s.beginMaintenance(Model::embedding, 30s); }},
        {"shutdown", [](ModelScheduler& s) { s.shutdown(); }},
        {"search request", [](ModelScheduler& s) {
             const auto id = platform::randomUUID();
             // This call blocks until the background lease has ended, so it cannot return before
             // the stop handler has run. The finish after it leaves no lease behind for the idle
             // check.
             s.acquire(id, Model::embedding, Priority::search, "embed_query", 1, true);
             s.finish(id, Model::embedding, true);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way gets a new scheduler, since the sessions, the maintenance and the shutdown
        // started by the others are not undone and would decide the result of the next round.
        makeScheduler();
        std::atomic<int> handlerCalls{0};
        Gate started;
        auto running = std::async(std::launch::async, [&] {
            return schedulerErrorOf([&] {
                // A preempted lease ends in a SchedulerError, one stopped for maintenance in a
                // CancellationError. Which of them arrives does not matter here, so both are
                // absorbed.
                try {
                    scheduler->runAttempt<int>(Model::embedding, Priority::background, 90s, 30s, "embed_passages", 1,
                                               true, [&](std::stop_token stop) {
                                                   // The handler is registered before the arrival is
                                                   // counted, so the stop request comes later and the
                                                   // handler runs on the stopping thread. Registered
                                                   // after a stop, it would run at once on this thread,
                                                   // and the test would no longer show a deadlock.
                                                   std::stop_callback onStop(stop, [&] {
                                                       scheduler->isAvailable(Model::embedding);
                                                       ++handlerCalls;
                                                   });
                                                   {
                                                       std::lock_guard g(started.mutex);
                                                       ++started.arrived;
                                                   }
                                                   while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                                   throw CancellationError();
                                                   return 0;
                                               });
                } catch (const CancellationError&) {
                }
            });
        });
        ASSERT_TRUE(eventually([&] { return started.count() == 1; }));
        // The stop runs on its own thread so that this one can notice when it hangs. The helper
        // moves the clock while it waits, which beginMaintenance needs because it polls for
        // idleness in clock time.
        auto stopping = std::async(std::launch::async, [&] { way.stop(*scheduler); });
        if (!readyWhileAdvancing(stopping)) {
            // The stopping thread is stuck on the scheduler's own lock; nothing can end this process cleanly.
            ADD_FAILURE() << way.name << ": the stop handler deadlocked against the scheduler";
            // Returning from the test would block in the destructors of the std::async futures,
            // which wait for their threads. _Exit ends the process without running destructors.
            std::_Exit(1);
        }
        stopping.get();
        running.get();
        EXPECT_EQ(handlerCalls.load(), 1);
        scheduler->shutdown();
        EXPECT_TRUE(scheduler->waitUntilIdle(30s));
    }
}

// The idle embedding model is unloaded, and a search for it queues while the unload runs: by a background
// request for the language model (then refused, because the search waits), or by a speech session starting.
// The search must still get its model: before, nothing admitted it once the unload ended, and it waited for
// ever.
TEST_F(ModelSchedulerTest, ASearchQueuedWhileAModelUnloadsIsAdmittedAfterTheUnload) {
    // A way to make the scheduler unload the idle embedding model, with the number of unloads
    // expected by the end of the round.
    struct Way {
        const char* name;
        std::function<void(ModelScheduler&)> unload;
        int unloads;  // during a speech session a model is unloaded again as soon as its lease ends
    };
    const std::vector<Way> ways = {
        {"refused background request",
         [](ModelScheduler& s) {
             const auto refused = schedulerErrorOf([&] {
                 // Asking for the language model makes the scheduler unload the warm embedding
                 // model first. The search joins the queue during that unload, so this request
                 // comes back deferred although it was what started the unload.
                 s.acquire(platform::randomUUID(), Model::language, Priority::background, "token_count", 1, false);
             });
             ASSERT_TRUE(refused);
             EXPECT_EQ(refused->kind(), SchedulerError::Kind::deferred);
         },
         1},
        {"speech session", [](ModelScheduler& s) { s.beginSpeechSession("speech"); }, 2},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        makeScheduler();
        FakeModel embedding, language;
        registerFake(Model::language, language);
        std::future<int> search;
        std::atomic<bool> firstUnload{true};
        std::atomic<bool> searchQueued{false};
        // The unload callback starts the search itself and returns only after the request is seen
        // in the queue or the wait runs out. That puts the request inside the unload without
        // relying on timing. It also means that the scheduler must accept other calls while an
        // unload callback runs.
        scheduler->registerModel(
            Model::embedding,
            [&] {
                // Only the first unload starts a search. The speech session unloads the model a
                // second time when the search's lease ends, and another search started there would
                // overwrite the future.
                if (firstUnload.exchange(false)) {
                    search = std::async(std::launch::async, [&] {
                        return scheduler->runAttempt<int>(Model::embedding, Priority::search, 30s, 30s, "embed_query", 1,
                                                          true, [&](std::stop_token) {
                                                              embedding.load();
                                                              return 7;
                                                          });
                    });
                    searchQueued = eventually([&] { return scheduler->waitingCount() == 1; }, 30'000ms);
                }
                embedding.unload();
            },
            [&] { return embedding.isLoaded(); });
        runQuick(Model::embedding, embedding);
        ASSERT_TRUE(scheduler->stateOf(Model::embedding).warm);

        way.unload(*scheduler);
        // The flag is read without waiting, so way.unload must not return before the unload
        // callback has. A false value also means that no search may have been started, and waiting
        // on the future would make no sense.
        ASSERT_TRUE(searchQueued.load());
        const bool admitted = search.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(admitted) << "the queued search was never admitted";
        if (!admitted) scheduler->shutdown();  // ends the wait with a cancellation
        if (admitted) {
            EXPECT_EQ(search.get(), 7);
        } else {
            EXPECT_THROW(search.get(), CancellationError);
        }
        // For the refused request the only unload is the one that was to make room, so 1. For the
        // speech session there is one when it begins and one when the search's lease ends, so 2.
        EXPECT_EQ(embedding.unloadCount(), way.unloads);
        // The registered callbacks refer to variables of this round, so the scheduler has to be
        // shut down and idle before they go out of scope.
        scheduler->shutdown();
        EXPECT_TRUE(scheduler->waitUntilIdle(30s));
    }
}

// One bad reading, be it power mode, heat or memory, is enough to turn away vision and background
// requests, while userInitiated work still runs on the same device.
TEST_F(ModelSchedulerTest, LowPriorityRefusedUnderConstrainedDevice) {
    struct Case {
        const char* name;
        std::function<void()> set;
    };
    std::vector<Case> cases{
        {"low power", [&] { conditions.setLowPowerMode(true); }},
        {"serious", [&] { conditions.setThermalState(platform::ThermalState::serious); }},
        {"critical", [&] { conditions.setThermalState(platform::ThermalState::critical); }},
        {"900 MiB", [&] { conditions.setAvailableMemoryBytes(900ull << 20); }},
    };
    FakeModel fake;
    registerFake(Model::vision, fake);
    for (auto& c : cases) {
        // Each case starts from a good device, so a refusal can only come from the one condition
        // that c.set() changes.
        conditions.setLowPowerMode(false);
        conditions.setThermalState(platform::ThermalState::nominal);
        conditions.setAvailableMemoryBytes(8ull << 30);
        c.set();
        for (Priority p : {Priority::vision, Priority::background}) {
            auto error = schedulerErrorOf([&] { scheduler->acquire(platform::randomUUID(), Model::vision, p, "k", 0, true); });
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->kind(), SchedulerError::Kind::deferred) << c.name;
        }
        // Running this also proves that the refused requests left neither a lease nor a queue
        // entry in the way.
        EXPECT_NO_THROW(runQuick(Model::vision, fake, Priority::userInitiated)) << c.name;
    }
}

// Follows the idle timer through its life. Available memory counts at two moments: when a lease
// ends it picks the keep-warm time, and when the timer fires it decides between another 300 s and
// an unload. The last part shows the other reason to unload, a request for a different model.
TEST_F(ModelSchedulerTest, OneResidentModelAndIdleTimers) {
    FakeModel embedding, language;
    registerFake(Model::embedding, embedding);
    registerFake(Model::language, language);

    // 3 GiB available: a 30 s keep-warm, then unloaded.
    conditions.setAvailableMemoryBytes(3ull << 30);
    runQuick(Model::embedding, embedding);
    auto state = scheduler->stateOf(Model::embedding);
    EXPECT_TRUE(state.warm);
    EXPECT_TRUE(state.timerPending);
    EXPECT_EQ(state.generation, 2u);  // one for the grant, one for the completion
    // One second short of the 30 s. The real sleep after it gives the timer's thread a chance to
    // unload too early, which the next check would catch.
    clock.advance(29s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(embedding.unloadCount(), 0);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return embedding.unloadCount() == 1; }));
    // The fake model counts its unload inside the callback, before the scheduler has cleared its
    // own flag. Reading warm without this wait could catch the state halfway.
    ASSERT_TRUE(eventually([&] { return !scheduler->stateOf(Model::embedding).unloading; }));
    EXPECT_FALSE(scheduler->stateOf(Model::embedding).warm);

    // 8 GiB: 60 s, then re-armed every 300 s while memory is plentiful.
    conditions.setAvailableMemoryBytes(8ull << 30);
    runQuick(Model::embedding, embedding);
    auto generation = scheduler->stateOf(Model::embedding).generation;
    // A re-armed timer gets a new ID, so an unchanged ID means that the timer has not fired, and a
    // changed one that it fired and was set again.
    auto keepWarmTimer = scheduler->stateOf(Model::embedding).timerID;
    clock.advance(59s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(scheduler->stateOf(Model::embedding).timerID, keepWarmTimer);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return scheduler->stateOf(Model::embedding).timerID != keepWarmTimer; }));
    auto extendedTimer = scheduler->stateOf(Model::embedding).timerID;
    EXPECT_TRUE(scheduler->stateOf(Model::embedding).warm);
    EXPECT_EQ(scheduler->stateOf(Model::embedding).generation, generation);  // re-arm keeps the generation
    clock.advance(299s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(scheduler->stateOf(Model::embedding).timerID, extendedTimer);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return scheduler->stateOf(Model::embedding).timerID != extendedTimer; }));
    EXPECT_TRUE(scheduler->stateOf(Model::embedding).warm);
    EXPECT_EQ(embedding.unloadCount(), 1);
    // Memory falls while the extended timer is running. Nothing happens until it fires 300 s
    // later; it then finds 3 GiB and unloads the model instead of starting over.
    conditions.setAvailableMemoryBytes(3ull << 30);
    clock.advance(300s);
    ASSERT_TRUE(eventually([&] { return embedding.unloadCount() == 2; }));

    // One resident model: asking for the language model unloads the warm embedding model first.
    conditions.setAvailableMemoryBytes(8ull << 30);
    runQuick(Model::embedding, embedding);
    auto before = scheduler->stateOf(Model::embedding).generation;
    // Starts as true so that the check below fails if the operation never runs.
    bool embeddingLoadedDuringLanguage = true;
    scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 30s, 30s, "generate", 1, true,
                               [&](std::stop_token) {
                                   embeddingLoadedDuringLanguage = embedding.isLoaded();
                                   language.load();
                                   return 1;
                               });
    EXPECT_FALSE(embeddingLoadedDuringLanguage);
    // The three unloads are the one after 30 s, the one after the extended timer and this one,
    // made to give the language model its place.
    EXPECT_EQ(embedding.unloadCount(), 3);
    // Unloading to make room is one generation step, and the pending keep-warm timer goes with it.
    EXPECT_EQ(scheduler->stateOf(Model::embedding).generation, before + 1);
    EXPECT_FALSE(scheduler->stateOf(Model::embedding).timerPending);
    EXPECT_TRUE(scheduler->stateOf(Model::language).warm);
}

// The end of a lease hands the scheduler to a user request for another model at once: the model just used
// is unloaded first instead of keeping the request waiting for its idle timer.
TEST_F(ModelSchedulerTest, FinishedLeaseUnloadsItsModelForAWaiterOfAnotherModel) {
    FakeModel embedding, language;
    registerFake(Model::embedding, embedding);
    registerFake(Model::language, language);
    Gate embeddingWork;
    auto first = std::async(std::launch::async, [&] {
        return scheduler->runAttempt<int>(Model::embedding, Priority::userInitiated, 90s, 30s, "embed_passages", 4, true,
                                          [&](std::stop_token) {
                                              embedding.load();
                                              // The gate comes after the load, so the embedding
                                              // model is loaded and leased by the time the
                                              // language request is queued.
                                              embeddingWork.pass();
                                              return 1;
                                          });
    });
    ASSERT_TRUE(eventually([&] { return embeddingWork.count() == 1; }));
    // Read while the lease is active, so its grant is already counted and only the steps after it
    // show up as a difference.
    const auto generationWhileLeased = scheduler->stateOf(Model::embedding).generation;
    std::atomic<bool> embeddingLoadedDuringLanguage{true};
    auto second = std::async(std::launch::async, [&] {
        return scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 180s, 30s, "generate", 2, true,
                                          [&](std::stop_token) {
                                              embeddingLoadedDuringLanguage = embedding.isLoaded();
                                              language.load();
                                              return 2;
                                          });
    });
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    embeddingWork.release();
    // The first caller gets its value as usual; the hand-over to the other model does not turn its
    // lease into a preempted one.
    EXPECT_EQ(first.get(), 1);
    // No clock time passes: without the hand-off the language request would wait for the embedding model's
    // keep-warm timer.
    const bool handedOver = second.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(handedOver);
    if (!handedOver) clock.advance(60s);  // let the request through so the test can end
    EXPECT_EQ(second.get(), 2);
    EXPECT_FALSE(embeddingLoadedDuringLanguage.load());
    EXPECT_EQ(embedding.unloadCount(), 1);
    const auto state = scheduler->stateOf(Model::embedding);
    EXPECT_FALSE(state.warm);
    EXPECT_FALSE(state.timerPending);
    EXPECT_EQ(state.generation, generationWhileLeased + 2);  // the completion, then the unload
    EXPECT_TRUE(scheduler->stateOf(Model::language).warm);
}

// Quarantine fails the queued requests of its own model only; a request for another model keeps its place,
// waits while the unresponsive lease is active and is granted once that lease finally ends.
TEST_F(ModelSchedulerTest, QuarantineFailsOnlyTheQueuedRequestsOfItsModel) {
    FakeModel vision;
    registerFake(Model::vision, vision);
    Gate hung;
    auto result = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            // The deadline is 85 s and the grace period after it 2 s. At 85 s the lease is asked
            // to stop; at 87 s the operation is still in the gate, so the model is quarantined and
            // the caller gets the unresponsive error.
            scheduler->runAttempt<int>(Model::vision, Priority::userInitiated, 85s, 2s, "visual_description", 0, true,
                                       [&](std::stop_token) {
                                           vision.load();
                                           hung.pass();
                                           return 1;
                                       });
        });
    });
    ASSERT_TRUE(eventually([&] { return hung.count() == 1; }));
    // Queues a userInitiated request from a thread of its own. The future holds the error, or
    // nothing if the lease was granted. A granted lease is never finished here, so it stays active
    // until the end of the test.
    const auto queueFor = [&](Model model) {
        return std::async(std::launch::async, [this, model] {
            return schedulerErrorOf([&] {
                scheduler->acquire(platform::randomUUID(), model, Priority::userInitiated, "generate", 1, true);
            });
        });
    };
    // The language request is placed between two vision requests, so the quarantine has to pick
    // its entries out of the queue; emptying it or cutting it at one end would fail the test. The
    // waits between the calls fix that order.
    auto visionFirst = queueFor(Model::vision);
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    auto language = queueFor(Model::language);
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 2; }));
    auto visionSecond = queueFor(Model::vision);
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 3; }));

    clock.advance(85s);
    // The clock moves on only after the cancel event is in the log, so the 2 s are counted from a
    // lease that has already been asked to stop.
    ASSERT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == 1; }));
    clock.advance(2s);
    // This returns while the operation is still blocked in the gate: the caller is let go before
    // its work has ended, and the lease stays behind.
    auto error = result.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SchedulerError::Kind::unresponsive);
    for (auto* queued : {&visionFirst, &visionSecond}) {
        auto failed = queued->get();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind(), SchedulerError::Kind::unhealthy);
        EXPECT_EQ(failed->model(), Model::vision);
    }
    // A moment of real time in which a wrong grant could show up before the queue is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(scheduler->waitingCount(), 1u);
    EXPECT_EQ(language.wait_for(0s), std::future_status::timeout);  // not granted beside the hung lease

    // The operation can now return. Its lease is then cleaned up, which unloads the vision model,
    // logs the clean-up and frees the scheduler for the language request.
    hung.release();
    ASSERT_EQ(language.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(language.get().has_value());  // granted
    EXPECT_EQ(vision.unloadCount(), 1);
    EXPECT_FALSE(vision.isLoaded());
    EXPECT_EQ(countEvents("safe_cleanup_after_timeout"), 1);
    // The recovery callback may come after the language grant, so it is awaited and not read at
    // once.
    ASSERT_TRUE(eventually([&] { return recovered().size() == 1; }));
    EXPECT_EQ(scheduler->activeCount(), 1u);  // the language lease the test now holds
}

TEST_F(ModelSchedulerTest, TimerArmedBeforeANewGrantDoesNothing) {
    FakeModel embedding;
    registerFake(Model::embedding, embedding);
    conditions.setAvailableMemoryBytes(3ull << 30);
    runQuick(Model::embedding, embedding);
    // The first timer would fire at 30 s. The run at 20 s replaces it with one for 50 s, so at 35
    // s nothing may happen, and at 50 s the model is unloaded.
    clock.advance(20s);
    runQuick(Model::embedding, embedding);  // grant cancels the first timer; a new 30 s one starts
    // Two runs with a grant and a completion each make 2 + 2 = 4.
    EXPECT_EQ(scheduler->stateOf(Model::embedding).generation, 4u);
    clock.advance(15s);                     // the first timer's time has passed
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(embedding.unloadCount(), 0);
    clock.advance(15s);
    ASSERT_TRUE(eventually([&] { return embedding.unloadCount() == 1; }));
}

// Finishing a lease that is not active changes nothing; a lease's flags read false once it has ended.
TEST_F(ModelSchedulerTest, FinishingAnUnknownLeaseChangesNothingAndEndedLeasesReadUnflagged) {
    FakeModel embedding;
    registerFake(Model::embedding, embedding);
    conditions.setAvailableMemoryBytes(3ull << 30);
    runQuick(Model::embedding, embedding);
    const auto before = scheduler->stateOf(Model::embedding);
    const auto linesBefore = logLines().size();
    // The ID is new, so there is no lease to end. Treated as a real completion, the call would
    // raise the generation, replace the timer and add a log line, which are the values compared
    // below.
    scheduler->finish(platform::randomUUID(), Model::embedding, true);
    const auto after = scheduler->stateOf(Model::embedding);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.timerID, before.timerID);
    EXPECT_TRUE(after.warm);
    EXPECT_EQ(logLines().size(), linesBefore);

    // A background lease preempted by a search reads preempted while it runs, and not once it has ended.
    const std::string background = platform::randomUUID();
    scheduler->acquire(background, Model::embedding, Priority::background, "embed_passages", 1, true);
    const std::string search = platform::randomUUID();
    // The search has to wait until the background lease is finished, so it needs its own thread
    // while the test reads the flags.
    auto searchGrant = std::async(std::launch::async, [&] {
        scheduler->acquire(search, Model::embedding, Priority::search, "embed_query", 1, true);
    });
    ASSERT_TRUE(eventually([&] { return scheduler->isPreempted(background); }));
    EXPECT_FALSE(scheduler->isTimedOut(background));
    // This lease was taken by hand and has no operation that could react to a stop, so it ends
    // only here. Without this call searchGrant would never return.
    scheduler->finish(background, Model::embedding, true);
    searchGrant.get();
    EXPECT_FALSE(scheduler->isPreempted(background));
    EXPECT_FALSE(scheduler->isTimedOut(background));
    // The mark belongs to the lease that had to yield and does not pass to the one that follows
    // it.
    EXPECT_FALSE(scheduler->isPreempted(search));
    scheduler->finish(search, Model::embedding, true);
}

TEST_F(ModelSchedulerTest, TimeoutThenRetryUnderFreshLease) {
    FakeModel language;
    registerFake(Model::language, language);
    Gate firstAttempt;
    std::atomic<int> calls{0};
    auto result = std::async(std::launch::async, [&] {
        ModelScheduler::Context context{Priority::search, {}};
        return scheduler->run<int>(Model::language, 45s, "generate", 4,
                                   [&](std::stop_token) {
                                       // Only the first call waits in the gate. The second attempt
                                       // runs straight through, so the clock need not move again.
                                       if (++calls == 1) firstAttempt.pass();  // ignores cancellation
                                       language.load();
                                       return calls.load() * 10;
                                   },
                                   context);
    });
    ASSERT_TRUE(eventually([&] { return firstAttempt.count() == 1; }));
    clock.advance(45s);
    ASSERT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == 1; }));
    firstAttempt.release();
    // The first attempt returns 1 * 10 = 10, but after its deadline, so that value is dropped. The
    // second returns 2 * 10 = 20.
    EXPECT_EQ(result.get(), 20);
    EXPECT_EQ(calls.load(), 2);
    auto lines = logLines();
    std::vector<std::string> starts;
    // Each attempt writes its own started line, and the two different ids show that the retry did
    // not reuse the first lease.
    for (auto& line : lines)
        if (field(line, "event") == "started") starts.push_back(field(line, "id"));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0], starts[1]);
    EXPECT_EQ(countEvents("safe_cleanup_after_timeout"), 1);
    // The attempt that ran out of time is closed by safe_cleanup_after_timeout in place of
    // finished, so only the second attempt has a finished line.
    EXPECT_EQ(countEvents("finished"), 1);
    EXPECT_EQ(language.unloadCount(), 1);  // the timed-out clean-up unloads the model
    EXPECT_TRUE(recovered().empty());      // never quarantined: no recovery callback
}

TEST_F(ModelSchedulerTest, TimedOutSingleAttemptIsNotRetried) {
    // A token count overrunning its 30 s is not retried.
    Gate hold;
    auto single = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            // Calls runAttempt directly, the single-attempt form. The retry in the test above
            // comes from run.
            scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 30s, 30s, "token_count", 3, false,
                                       [&](std::stop_token) {
                                           hold.pass();
                                           return 1;
                                       });
        });
    });
    ASSERT_TRUE(eventually([&] { return hold.count() == 1; }));
    clock.advance(30s);
    // This event is written although the call passes false for logging, which leaves out the
    // lease's normal started and finished lines.
    ASSERT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == 1; }));
    hold.release();
    auto timedOut = single.get();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->kind(), SchedulerError::Kind::timedOut);
    EXPECT_EQ(timedOut->model(), Model::language);
    // One arrival at the gate means that the operation was called once.
    EXPECT_EQ(hold.count(), 1);
}

// Through the retrying run, an operation's own timed-out error is a failure like any other and is run once
// more, under a new lease; any other error of the first attempt ends the run.
TEST_F(ModelSchedulerTest, AnOperationsOwnTimedOutErrorIsLoggedAndRunOnceMore) {
    FakeModel language;
    registerFake(Model::language, language);
    std::atomic<int> calls{0};
    const ModelScheduler::Context context{Priority::userInitiated, {}};
    const int value = scheduler->run<int>(Model::language, 180s, "generate", 5,
                                          [&](std::stop_token) -> int {
                                              language.load();
                                              // The clock stands still, so no deadline has passed
                                              // and this error is the operation's own. The type of
                                              // the error alone is what earns the second attempt.
                                              if (++calls == 1) throw SchedulerError::timedOut(Model::language);
                                              return 7;
                                          },
                                          context);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(calls.load(), 2);
    // The first lease ends with operation_error and finished, not with the clean-up that follows a
    // real timeout. The second lease then writes its own pair.
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "operation_error", "finished", "started", "finished"}));
    ASSERT_EQ(readLines(diagnosticsFile()).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(readLines(diagnosticsFile())[0])["fields"]["operation"], "generate");

    // Counts afresh for an error of another type: run must pass it on after one call, so the
    // counter has to stay at 1.
    calls = 0;
    EXPECT_THROW(scheduler->run<int>(Model::language, 180s, "generate", 5,
                                     [&](std::stop_token) -> int {
                                         ++calls;
                                         throw std::runtime_error("broken");
                                     },
                                     context),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 1);
}

// A lease granted to a caller that is already cancelled is finished at once; the work never starts.
TEST_F(ModelSchedulerTest, AGrantedLeaseOfACancelledCallerEndsWithoutRunningTheWork) {
    FakeModel language;
    registerFake(Model::language, language);
    std::stop_source caller;
    // The stop is requested before the call and the scheduler is free, so the lease is granted and
    // the cancellation is noticed after the grant. The generation of 2 below confirms it; a caller
    // cancelled while queued is covered by its own test.
    caller.request_stop();
    bool called = false;
    EXPECT_THROW(scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 30s, 30s, "generate", 1, true,
                                            [&](std::stop_token) {
                                                called = true;
                                                return 1;
                                            },
                                            caller.get_token()),
                 CancellationError);
    EXPECT_FALSE(called);
    EXPECT_EQ(countEvents("started"), 0);
    EXPECT_EQ(scheduler->activeCount(), 0u);
    EXPECT_EQ(scheduler->stateOf(Model::language).generation, 2u) << "granted, then finished";
    // The scheduler is free for the next caller.
    EXPECT_NO_THROW(runQuick(Model::language, language));
}

// Follows one model from its missed deadline to its recovery. While the hung operation runs, the
// model takes no requests and its lease stays active; when the operation returns at last, the
// model is unloaded, becomes available again and is reported once.
TEST_F(ModelSchedulerTest, UnresponsiveModelIsQuarantinedAndRecoveredOnce) {
    FakeModel vision;
    registerFake(Model::vision, vision);
    Gate hung;
    auto result = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            scheduler->runAttempt<int>(Model::vision, Priority::userInitiated, 85s, 2s, "visual_description", 0, true,
                                       [&](std::stop_token) {
                                           hung.pass();
                                           return 1;
                                       });
        });
    });
    ASSERT_TRUE(eventually([&] { return hung.count() == 1; }));
    // A queued request for the same model waits behind the lease.
    auto queued = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            scheduler->acquire(platform::randomUUID(), Model::vision, Priority::userInitiated, "visual_description", 0, true);
        });
    });
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    clock.advance(85s);
    ASSERT_TRUE(eventually([&] { return countEvents("cancel_requested_after_deadline") == 1; }));
    clock.advance(2s);
    auto error = result.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SchedulerError::Kind::unresponsive);
    EXPECT_EQ(error->model(), Model::vision);
    EXPECT_EQ(countEvents("quarantined_unresponsive"), 1);
    // The queued request fails as soon as the quarantine begins and does not wait for the hung
    // lease to end.
    auto queuedError = queued.get();
    ASSERT_TRUE(queuedError);
    EXPECT_EQ(queuedError->kind(), SchedulerError::Kind::unhealthy);

    // Search priority does not get past a quarantine. The refusal comes from acquire itself, with
    // unhealthy and not with deferred, the answer given when resources are short.
    auto refused = schedulerErrorOf([&] {
        scheduler->acquire(platform::randomUUID(), Model::vision, Priority::search, "visual_description", 0, true);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), SchedulerError::Kind::unhealthy);
    EXPECT_FALSE(scheduler->isAvailable(Model::vision));
    EXPECT_EQ(scheduler->activeCount(), 1u);  // the hung lease stays
    EXPECT_TRUE(recovered().empty());

    hung.release();
    // The lease is removed only now that the operation has returned; until then the scheduler
    // counts it as active although its caller already has an error.
    ASSERT_TRUE(eventually([&] { return scheduler->activeCount() == 0; }));
    ASSERT_TRUE(eventually([&] { return recovered().size() == 1; }));
    // Leaves time for a second recovery callback to arrive, since the list must hold the model
    // exactly once.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recovered(), std::vector<Model>{Model::vision});
    EXPECT_TRUE(scheduler->isAvailable(Model::vision));
    EXPECT_EQ(countEvents("safe_cleanup_after_timeout"), 1);
    EXPECT_EQ(vision.unloadCount(), 1);
}

TEST_F(ModelSchedulerTest, EveryLogLineHasTheFormatAndOnlyFinishedHasElapsed) {
    FakeModel vision;
    registerFake(Model::vision, vision);
    scheduler->runAttempt<int>(Model::vision, Priority::userInitiated, 85s, 2s, "visual_description", 0, true,
                               [&](std::stop_token) {
                                   // The time passes inside the operation and so counts towards
                                   // the lease. 2900 us is cut to whole milliseconds and logged as
                                   // 2, not rounded to 3.
                                   clock.advance(2900us);
                                   return 1;
                               });
    EXPECT_THROW(scheduler->runAttempt<int>(Model::vision, Priority::userInitiated, 85s, 2s, "visual_description", 7,
                                            true, [](std::stop_token) -> int { throw std::runtime_error("broken/x"); }),
                 std::runtime_error);
    auto lines = logLines();
    // The successful attempt writes two lines and the failing one three, because operation_error
    // is added between started and finished.
    ASSERT_EQ(lines.size(), 5u);
    const std::regex format(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z id=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} )"
        R"(model=(language|embedding|vision) revision=[0-9a-f]+ kind=\S+ input_size=-?\d+ priority=-?\d )"
        R"(event=\S+ available_bytes=\d+ thermal=[0-3] low_power=(true|false)( elapsed_ms=-?\d+)?$)");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
        // The pattern allows elapsed_ms on every line, so this separate check ties it to finished.
        bool hasElapsed = line.find(" elapsed_ms=") != std::string::npos;
        EXPECT_EQ(hasElapsed, field(line, "event") == "finished") << line;
        EXPECT_EQ(field(line, "revision"), "9c4f520");
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "finished", "started", "operation_error", "finished"}));
    EXPECT_EQ(field(lines[1], "elapsed_ms"), "2");
    EXPECT_EQ(field(lines[3], "input_size"), "7");
    EXPECT_EQ(field(lines[0], "available_bytes"), std::to_string(8ull << 30));
}

TEST_F(ModelSchedulerTest, OperationErrorWritesDiagnosticEventWithNineKeys) {
    // False turns off the lease's normal log lines, so the event check at the end can show that a
    // failure is logged all the same.
    EXPECT_THROW(scheduler->runAttempt<int>(Model::embedding, Priority::userInitiated, 30s, 30s, "token_count", 12,
                                            false, [](std::stop_token) -> int { throw std::runtime_error("no model"); }),
                 std::runtime_error);
    // A cancellation is neither logged nor recorded.
    EXPECT_THROW(scheduler->runAttempt<int>(Model::embedding, Priority::userInitiated, 30s, 30s, "token_count", 1,
                                            false, [](std::stop_token) -> int { throw CancellationError(); }),
                 CancellationError);
    auto diagnostics = readLines(diagnosticsFile());
    ASSERT_EQ(diagnostics.size(), 1u);
    auto event = nlohmann::json::parse(diagnostics[0]);
    EXPECT_EQ(event["kind"], "model_operation_error");
    // The json library keeps object keys sorted by default, so the list can be compared in
    // alphabetical order whatever order the fields were written in.
    std::vector<std::string> keys;
    for (auto& [key, value] : event["fields"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"error_code", "error_description", "error_details", "error_domain",
                                              "error_type", "input_size", "model", "operation", "operation_id"}));
    EXPECT_EQ(event["fields"]["model"], "embedding");
    EXPECT_EQ(event["fields"]["operation"], "token_count");
    // The fields are stored as text, so the size 12 is compared with a string.
    EXPECT_EQ(event["fields"]["input_size"], "12");
    EXPECT_EQ(event["fields"]["error_type"], "std::runtime_error");
    EXPECT_EQ(event["fields"]["error_description"], "no model");
    auto id = event["fields"]["operation_id"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F-]{36}")));
    EXPECT_FALSE(event["stack"].empty());
    // The log carries the failure although the lease's normal events are not written.
    EXPECT_EQ(events(), std::vector<std::string>{"operation_error"});
    // The same id in both files lets a maintainer match a diagnostics record with its log line.
    EXPECT_EQ(field(logLines()[0], "id"), id);
}

TEST_F(ModelSchedulerTest, NoLogFileWithoutLogURL) {
    // The scheduler in use here is replaced by one made without a log path. A complete run follows
    // because it would normally write a started and a finished line.
    scheduler.reset();
    makeScheduler(false);
    FakeModel fake;
    registerFake(Model::language, fake);
    runQuick(Model::language, fake);
    EXPECT_FALSE(std::filesystem::exists(logPath()));
}

// Two sessions overlap, and low-priority work is held back until both have ended. Closing the
// first must not lift the hold that the second still needs.
TEST_F(ModelSchedulerTest, SearchSessionsHoldBackLowPriorityWork) {
    auto first = scheduler->beginSearchSession();
    auto second = scheduler->beginSearchSession();
    // Tells whether a background request is turned away as deferred. If it were granted, the lease
    // would stay open, because its ID is not kept; so this fits only moments when a refusal is
    // expected.
    auto refusedWhileOpen = [&] {
        auto e = schedulerErrorOf([&] {
            scheduler->acquire(platform::randomUUID(), Model::embedding, Priority::background, "embed_passages", 1, true);
        });
        return e && e->kind() == SchedulerError::Kind::deferred;
    };
    EXPECT_TRUE(refusedWhileOpen());
    scheduler->endSearchSession(first);
    EXPECT_TRUE(refusedWhileOpen());
    // An ID that belongs to no session is accepted without an error.
    scheduler->endSearchSession("unknown");
    scheduler->endSearchSession(second);
    std::string id = platform::randomUUID();
    EXPECT_NO_THROW(scheduler->acquire(id, Model::embedding, Priority::background, "embed_passages", 1, true));
    scheduler->finish(id, Model::embedding, true);
}

TEST_F(ModelSchedulerTest, SpeechSessionAdmitsOnlySearchAndUnloadsIdleModels) {
    FakeModel language;
    registerFake(Model::language, language);
    runQuick(Model::language, language);
    ASSERT_TRUE(scheduler->stateOf(Model::language).warm);
    scheduler->beginSpeechSession("speech-1");
    EXPECT_TRUE(scheduler->isSpeechSessionActive());
    // The count is read without waiting: the idle model has to be unloaded by the time
    // beginSpeechSession returns.
    EXPECT_EQ(language.unloadCount(), 1);
    EXPECT_FALSE(scheduler->stateOf(Model::language).warm);
    // Even userInitiated work is refused during a speech session, unlike on a device short of
    // power or memory, where it still runs.
    for (Priority p : {Priority::vision, Priority::background, Priority::userInitiated}) {
        auto e = schedulerErrorOf([&] { scheduler->acquire(platform::randomUUID(), Model::language, p, "generate", 1, true); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), SchedulerError::Kind::deferred);
    }
    // Search work proceeds; its model is unloaded again at once when it ends.
    runQuick(Model::language, language, Priority::search);
    EXPECT_EQ(language.unloadCount(), 2);
    // The model is already unloaded, so there is nothing left for a keep-warm timer to do.
    EXPECT_FALSE(scheduler->stateOf(Model::language).timerPending);
    // A session ends only for the ID it was begun with, so another ID leaves it active.
    scheduler->endSpeechSession("other");
    EXPECT_TRUE(scheduler->isSpeechSessionActive());
    scheduler->endSpeechSession("speech-1");
    EXPECT_FALSE(scheduler->isSpeechSessionActive());
    EXPECT_NO_THROW(runQuick(Model::language, language, Priority::background));
}

TEST_F(ModelSchedulerTest, MaintenanceWaitsForRunningWorkAndFailsQueuedRequests) {
    FakeModel embedding;
    registerFake(Model::embedding, embedding);
    Gate started;
    auto running = std::async(std::launch::async, [&] {
        // The check runs inside the thread because the exception arrives there. It expects the
        // operation's own CancellationError, which shows that maintenance stops a lease without
        // marking it preempted.
        EXPECT_THROW(
            scheduler->runAttempt<int>(Model::embedding, Priority::userInitiated, 90s, 30s, "embed_passages", 1, true,
                                       [&](std::stop_token stop) {
                                           embedding.load();
                                           {
                                               std::lock_guard g(started.mutex);
                                               ++started.arrived;
                                           }
                                           while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                           throw CancellationError();
                                           return 0;
                                       }),
            CancellationError);  // the cancel handler stops the work; the lease is not marked preempted
    });
    ASSERT_TRUE(eventually([&] { return started.count() == 1; }));
    auto queued = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            scheduler->acquire(platform::randomUUID(), Model::embedding, Priority::userInitiated, "embed_query", 1, true);
        });
    });
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    // The call stops the running work, fails the queued request and then polls until the scheduler
    // is idle. It blocks in clock time, so it has a thread of its own while the helper moves the
    // clock.
    auto maintenance = std::async(std::launch::async, [&] { return scheduler->beginMaintenance(Model::embedding, 30s); });
    ASSERT_TRUE(readyWhileAdvancing(maintenance));
    EXPECT_TRUE(maintenance.get());
    auto queuedError = queued.get();
    ASSERT_TRUE(queuedError);
    EXPECT_EQ(queuedError->kind(), SchedulerError::Kind::deferred);
    running.get();
    auto state = scheduler->stateOf(Model::embedding);
    // The flag stays set after a successful begin and keeps requests out until endMaintenance
    // clears it.
    EXPECT_TRUE(state.maintenance);
    EXPECT_FALSE(state.unloading);
    EXPECT_FALSE(state.warm);
    // A model in maintenance still counts as available although acquire refuses it, so true from
    // isAvailable does not promise a lease. The quarantine test shows the case where it turns
    // false.
    EXPECT_TRUE(scheduler->isAvailable(Model::embedding));
    EXPECT_FALSE(scheduler->beginMaintenance(Model::embedding, 30s));  // already in maintenance
    auto refused = schedulerErrorOf([&] {
        scheduler->acquire(platform::randomUUID(), Model::embedding, Priority::search, "embed_query", 1, true);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), SchedulerError::Kind::deferred);
    scheduler->endMaintenance(Model::embedding);
    state = scheduler->stateOf(Model::embedding);
    EXPECT_FALSE(state.maintenance || state.unloading || state.warm || state.unhealthy);
}

TEST_F(ModelSchedulerTest, MaintenanceTimesOutWhileWorkKeepsRunning) {
    std::string id = platform::randomUUID();
    scheduler->acquire(id, Model::language, Priority::userInitiated, "generate", 1, true);
    // Maintenance of the vision model is held up by a lease for the language model. That lease was
    // taken by hand and has no operation to stop, so the 30 s run out.
    auto answer = std::async(std::launch::async, [&] { return scheduler->beginMaintenance(Model::vision, 30s); });
    // The clock moves only once the flag is visible, so the call is known to be under way before
    // its time starts to run.
    ASSERT_TRUE(eventually([&] { return scheduler->stateOf(Model::vision).maintenance; }));
    while (answer.wait_for(1ms) != std::future_status::ready) clock.advance(100ms);
    EXPECT_FALSE(answer.get());
    auto state = scheduler->stateOf(Model::vision);
    // A begin that gives up takes its flag back; otherwise the vision model would stay closed with
    // nobody left to end the maintenance.
    EXPECT_FALSE(state.maintenance);
    EXPECT_FALSE(state.unloading);
    scheduler->finish(id, Model::language, true);
}

TEST_F(ModelSchedulerTest, ShutdownFailsWaitersPreemptsRunningWorkAndWaitsUntilIdle) {
    EXPECT_TRUE(scheduler->waitUntilIdle(0s));
    Gate started;
    auto running = std::async(std::launch::async, [&] {
        return schedulerErrorOf([&] {
            scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 180s, 30s, "generate", 1, true,
                                       [&](std::stop_token stop) {
                                           {
                                               std::lock_guard g(started.mutex);
                                               ++started.arrived;
                                           }
                                           while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                                           return 5;  // returns a value although stopped
                                       });
        });
    });
    ASSERT_TRUE(eventually([&] { return started.count() == 1; }));
    // The thread returns true if the wait ends in a cancellation and false if the lease is
    // granted.
    auto queued = std::async(std::launch::async, [&] {
        try {
            scheduler->acquire(platform::randomUUID(), Model::language, Priority::userInitiated, "generate", 1, true);
        } catch (const CancellationError&) {
            return true;
        }
        return false;
    });
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    // Taken while the lease is active, so its started line is already included and any line
    // written later would show.
    auto linesBefore = logLines().size();
    scheduler->shutdown();
    // A second shutdown is allowed and adds nothing to the results checked below.
    scheduler->shutdown();
    EXPECT_TRUE(queued.get());
    auto error = running.get();
    ASSERT_TRUE(error);
    // The value 5 is dropped: shutdown marks the running lease as preempted, and the mark counts
    // for more than a normal return.
    EXPECT_EQ(error->kind(), SchedulerError::Kind::preempted);
    EXPECT_TRUE(scheduler->waitUntilIdle(30s));
    EXPECT_EQ(logLines().size(), linesBefore);  // shutdown logs nothing; the finish during shutdown neither
    // After a shutdown even a search is turned away, and with a cancellation instead of a
    // SchedulerError, so callers do not take it for a request worth repeating.
    EXPECT_THROW(scheduler->acquire(platform::randomUUID(), Model::language, Priority::search, "generate", 1, true),
                 CancellationError);
}

TEST_F(ModelSchedulerTest, WaitUntilIdleTimesOutWithLeaseThatNeverEnds) {
    std::string id = platform::randomUUID();
    scheduler->acquire(id, Model::language, Priority::userInitiated, "generate", 1, true);
    // With a timeout of 0 s the call looks once and returns, so it needs neither a second thread
    // nor any movement of the clock.
    EXPECT_FALSE(scheduler->waitUntilIdle(0s));
    // The lease has no operation and stays active, so the wait can end only by its timeout. The
    // loop below moves the clock in 50 ms steps until 1 s of clock time has passed.
    auto answer = std::async(std::launch::async, [&] { return scheduler->waitUntilIdle(1s); });
    while (answer.wait_for(1ms) != std::future_status::ready) clock.advance(50ms);
    EXPECT_FALSE(answer.get());
    scheduler->finish(id, Model::language, true);
    scheduler->finish(id, Model::language, true);  // unknown id: nothing happens
    EXPECT_TRUE(scheduler->waitUntilIdle(0s));
}

// Waiting for idleness polls the clock (every 0.05 s until idle, every 0.1 s for maintenance): the end of the
// last lease is seen at the next poll, not at the moment it happens.
TEST_F(ModelSchedulerTest, WaitsForIdlenessSeeTheLastLeaseEndAtTheirNextPoll) {
    // One kind of wait, with the poll interval that the test expects of it.
    struct Way {
        const char* name;
        std::function<bool(ModelScheduler&)> wait;
        std::chrono::milliseconds poll;
    };
    const std::vector<Way> ways = {
        {"until idle", [](ModelScheduler& s) { return s.waitUntilIdle(30s); }, 50ms},
        {"maintenance", [](ModelScheduler& s) { return s.beginMaintenance(Model::vision, 30s); }, 100ms},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        makeScheduler();
        const std::string id = platform::randomUUID();
        scheduler->acquire(id, Model::language, Priority::userInitiated, "generate", 1, true);
        // Other threads may already be parked on the clock, so the test looks for more sleepers
        // than before and does not expect a fixed number.
        const int parkedBefore = clock.sleepers();
        auto answer = std::async(std::launch::async, [&] { return way.wait(*scheduler); });
        ASSERT_TRUE(eventually([&] { return clock.sleepers() > parkedBefore; }));
        // The waiter is parked at this point. Finishing the lease makes the scheduler idle, but
        // must not wake it.
        scheduler->finish(id, Model::language, true);
        EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << "woken before its poll";
        // Stops 1 ms short of the poll, at 49 ms or 99 ms. The last millisecond further down then
        // lets the waiter look again and return true.
        clock.advance(way.poll - 1ms);
        EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << "woken before its poll";
        clock.advance(1ms);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(answer.get());
    }
}

TEST_F(ModelSchedulerTest, CallerCancelledWhileQueuedWithdrawsTheRequest) {
    std::string id = platform::randomUUID();
    // This lease keeps the scheduler busy, so the request below has to queue.
    scheduler->acquire(id, Model::language, Priority::userInitiated, "generate", 1, true);
    std::stop_source caller;
    std::atomic<bool> called{false};
    auto waiting = std::async(std::launch::async, [&] {
        try {
            scheduler->runAttempt<int>(Model::language, Priority::userInitiated, 30s, 30s, "generate", 1, true,
                                       [&](std::stop_token) {
                                           called = true;
                                           return 1;
                                       },
                                       caller.get_token());
        } catch (const CancellationError&) {
            return true;
        }
        return false;
    });
    ASSERT_TRUE(eventually([&] { return scheduler->waitingCount() == 1; }));
    // Neither the clock nor the active lease moves, so the stop request itself has to wake the
    // queued caller and take its entry out of the queue.
    caller.request_stop();
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(scheduler->waitingCount(), 0u);
    // An ID that is not in the queue is accepted without an error.
    scheduler->cancelWaiting("not-queued");
    // The scheduler is freed last, so that an entry left in the queue by mistake could still be
    // granted; called must stay false even then.
    scheduler->finish(id, Model::language, true);
    EXPECT_FALSE(called.load());
}

// Raw values must match exactly, including case, and a value outside the known set gives nullopt
// instead of a default or an error.
TEST_F(ModelSchedulerTest, VocabularyRawValues) {
    EXPECT_EQ(ModelScheduler::modelFromRawValue("embedding"), Model::embedding);
    EXPECT_EQ(ModelScheduler::modelFromRawValue("Embedding"), std::nullopt);
    EXPECT_EQ(ModelScheduler::priorityFromRawValue(-1), Priority::vision);
    EXPECT_EQ(ModelScheduler::priorityFromRawValue(3), std::nullopt);
    EXPECT_EQ(ModelScheduler::priorityFromRawValue(-2), std::nullopt);
    EXPECT_EQ(ModelScheduler::revision(Model::language), "3b1b1768f8f8cf8351c712464f906e86c2b8269e");
    EXPECT_EQ(ModelScheduler::revision(Model::embedding), "5030c7625865046d350eeea28f427d80353d0ac0");
    // The log writes this value in its revision field, and the line format test expects the same
    // text, so a new vision revision has to be changed in both places.
    EXPECT_EQ(ModelScheduler::revision(Model::vision), "9c4f520");
}

}  // namespace
}  // namespace tessaril::models::testing

namespace tessaril::models::testing {
namespace {

// The error texts follow the environment at run time, so one process can show several languages.
// The variables are set through the fixture's environment object, and each error is created after
// the change.
TEST_F(ModelSchedulerTest, ErrorTextsFollowTheInterfaceLanguage) {
    environment.set("LANG", "en_US.UTF-8");
    EXPECT_EQ(SchedulerError::deferred().localizedDescription(), "Waiting for model resources.");
    EXPECT_EQ(SchedulerError::timedOut(Model::embedding).localizedDescription(),
              "The embedding model took too long and was stopped.");
    // LANG alone was changed for the English texts; here LANGUAGE is set as well, and both name
    // Traditional Chinese, so the test does not say which of them would win in a conflict.
    environment.set("LANG", "zh_TW.UTF-8");
    environment.set("LANGUAGE", "zh-Hant");
    EXPECT_EQ(SchedulerError::preempted().localizedDescription(), "背景模型工作已為搜尋讓位。");
}

}  // namespace
}  // namespace tessaril::models::testing
