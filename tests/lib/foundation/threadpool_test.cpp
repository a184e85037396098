/*
 * Drives the pool through its life: construction with bounds, start, run, resize, compact and
 * stop. Calls handed to run are queued, even on a stopped pool, and stop returns only after the
 * queue has been worked off, so results can be read right after it without waiting. Where a test
 * looks at a pool still in use, it holds the calls back with a condition variable or polls with
 * wait_until.
 */
#include "foundation/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/errors.h"
#include "support/testing.h"

namespace corvane::foundation {
namespace {

using corvane::testing::wait_until;

TEST(ThreadPool, RefusesInvalidBounds) {
    for (auto [lo, hi] : std::vector<std::pair<int, int>>{{3, 2}, {-1, 2}, {0, 0}}) {
        try {
            ThreadPool pool(std::nullopt, lo, hi);
            FAIL() << lo << " " << hi;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "invalid bounds");
        }
    }
    // A refused resize must leave the bounds as they were, here the default maximum of 10.
    ThreadPool pool;
    EXPECT_THROW(pool.resize(3, 2), ValueError);
    EXPECT_EQ(pool.max_threads(), 10);
}

TEST(ThreadPool, GrowsWithDemandUpToTheMaximumAndRunsEverything) {
    ThreadPool pool("FileTransfers", 0, 2);
    pool.start();
    EXPECT_EQ(pool.workers(), 0) << "no worker before there is work";
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> done{0};
    // Every call blocks until release is set, so the counts below cannot change while they are
    // read: 5 calls against a maximum of 2 give 2 workers, and jobs counts running calls as well
    // as queued ones.
    for (int i = 0; i < 5; ++i) {
        pool.run([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            done.fetch_add(1);
        });
    }
    EXPECT_EQ(pool.workers(), 2);
    EXPECT_EQ(pool.jobs(), 5);
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    // Both conditions are needed because done rises inside the call, before the pool can count
    // that call as finished.
    ASSERT_TRUE(wait_until([&] { return done.load() == 5 && pool.jobs() == 0; }));
    EXPECT_EQ(pool.workers(), 2) << "idle workers stay until compacted";
    pool.compact();
    EXPECT_EQ(pool.workers(), 0);
    // The worker count drops at once, but the threads themselves take a moment to end.
    ASSERT_TRUE(wait_until([&] { return pool.threads_alive() == 0; }));
    pool.stop();
}

TEST(ThreadPool, StopWaitsForQueuedCallsAndStartRunsCallsQueuedWhileStopped) {
    ThreadPool pool("stopper", 1, 1);
    std::atomic<int> done{0};
    pool.run([&] { done.fetch_add(1); });  // queued on a stopped pool
    EXPECT_EQ(pool.jobs(), 1);
    pool.start();
    for (int i = 0; i < 20; ++i) pool.run([&] { done.fetch_add(1); });
    pool.stop();
    // One call queued before start and 20 after it make 21, all finished before stop returned.
    EXPECT_EQ(done.load(), 21);
    EXPECT_EQ(pool.workers(), 0);
    EXPECT_EQ(pool.threads_alive(), 0);
    pool.start();  // restartable
    pool.run([&] { done.fetch_add(1); });
    pool.stop();
    EXPECT_EQ(done.load(), 22);
}

TEST(ThreadPool, FailingCallsAreLoggedWithTheWorkerName) {
    corvane::testing::LogCapture capture;
    ThreadPool pool("FileTransfers", 1, 1);
    pool.start();
    pool.run([] { throw RuntimeError("disk full"); }, "write_chunk");
    pool.stop();
    // Reading the log after stop ensures that the failing call has run and been reported.
    auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR    [main] Unhandled exception while calling 'write_chunk' in the "
                        "'ThreadPoolThread-FileTransfers-1' thread");
    EXPECT_EQ(lines[1], "ERROR    [main] RuntimeError: disk full");
}

TEST(ThreadPool, ResizeStopsAndStartsWorkers) {
    ThreadPool pool("resizer", 3, 4);
    pool.start();
    EXPECT_EQ(pool.workers(), 3);
    // The new maximum cuts 3 workers to 2; the next resize raises them to its minimum of 4.
    pool.resize(1, 2);
    EXPECT_EQ(pool.workers(), 2);
    pool.resize(4, 6);
    EXPECT_EQ(pool.workers(), 4);
    pool.stop();
    EXPECT_EQ(pool.threads_alive(), 0);
}

}  // namespace
}  // namespace corvane::foundation
