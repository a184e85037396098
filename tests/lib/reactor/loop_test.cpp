/*
 * Checks the reactor by running its loop in the test's own thread until a callback ends it, then
 * comparing what the callbacks recorded with the expected order. Tests of timing alone use a
 * virtual clock and need no real waiting, while those with sockets or threads run on real time.
 * Socket tests write a byte before run(), so the descriptor is ready from the first wait on. The
 * recording vectors are plain locals captured by reference, which works because run() returns
 * before the test reads them and they outlive the loop.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "reactor/reactor.h"
#include "support/testing.h"

namespace corvane::reactor {
namespace {

using corvane::testing::LogCapture;

// A reader over one end of a socket pair that records each readiness.
class PairReader : public IReadDescriptor {
public:
    // The log is held by reference, so the vector must outlive the reader. The descriptor is only
    // borrowed: SocketPair closes it.
    PairReader(int fd, std::vector<std::string>& log) : fd_(fd), log_(log) {}
    int fileno() const override { return fd_; }
    std::exception_ptr doRead() override {
        char buffer[64];
        // One read takes at most 64 bytes. End of stream and a failed read leave no entry in the
        // log.
        if (::read(fd_, buffer, sizeof buffer) > 0) log_.push_back("read");
        // The throw comes after the read, so the waiting byte is already consumed and logged when
        // the reactor sees the exception.
        if (throw_next) throw ValueError("reader broke");
        return nullptr;
    }
    void connectionLost(const Failure& reason) override { lost.push_back(reason.getErrorMessage()); }
    std::string logPrefix() const override { return "PairReader"; }

    bool throw_next = false;
    std::vector<std::string> lost;

private:
    int fd_;
    std::vector<std::string>& log_;
};

struct SocketPair {
    // Non-blocking ends keep a read with nothing waiting from stalling the loop. EXPECT is used
    // because the fatal ASSERT macros return from the function, which a constructor does not
    // allow.
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The tests register fds[0] with the reactor and write to fds[1] to make it readable.
    int fds[2];
};

TEST(ReactorLoop, DelayedCallsRunByDueTimeThenCreationOrder) {
    Reactor reactor(std::make_shared<VirtualClock>());
    std::vector<std::string> order;
    reactor.callLater(2, [&] { order.push_back("a@2"); });
    reactor.callLater(1, [&] { order.push_back("b@1"); });
    reactor.callLater(1, [&] { order.push_back("c@1"); });
    reactor.callLater(0, [&] { order.push_back("d@0"); });
    reactor.callLater(1, [&] { order.push_back("e@1"); });
    // Due after the other calls, so they have run by the time the loop ends.
    reactor.callLater(3, [&] { reactor.crash(); });
    reactor.run();
    // The due time decides first: a@2 was made first but runs last, and d@0 overtakes three
    // earlier calls. The calls due at 1 keep the order in which they were made, b, c, e, even
    // though d was made between them.
    EXPECT_EQ(order, (std::vector<std::string>{"d@0", "b@1", "c@1", "e@1", "a@2"}));
    EXPECT_DOUBLE_EQ(reactor.seconds(), 3.0) << "the virtual clock jumped from call to call";
}

TEST(ReactorLoop, ACallMadeDuringAPassRunsOnTheNextPassAfterTheIOWait) {
    Reactor reactor;
    SocketPair pair;
    std::vector<std::string> order;
    auto reader = std::make_shared<PairReader>(pair.fds[0], order);
    reactor.addReader(reader);
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    reactor.callLater(0, [&] {
        order.push_back("first");
        // Already due when it is made, yet it must wait for the next pass. If the running pass
        // picked up new calls, it would run and end the loop before the reader got its turn, and
        // "read" would not stand between the two.
        reactor.callLater(0, [&] {
            order.push_back("made during the pass");
            reactor.crash();
        });
    });
    reactor.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "read", "made during the pass"}));
    // Locals are destroyed in reverse order, so the pair closes its descriptors before the reactor
    // goes. Removing the reader first keeps the reactor from holding a closed descriptor.
    reactor.removeReader(reader.get());
}

TEST(ReactorLoop, CancelResetAndPendingState) {
    Reactor reactor(std::make_shared<VirtualClock>());
    std::vector<std::string> order;
    auto cancelled = reactor.callLater(1, [&] { order.push_back("cancelled"); });
    auto moved = reactor.callLater(1, [&] { order.push_back("moved to 5"); });
    auto delayed = reactor.callLater(2, [&] { order.push_back("delayed to 4"); });
    auto ran = reactor.callLater(3, [&] { order.push_back("at 3"); });
    // A call cancelled by one that runs before it in the same pass does not run.
    std::shared_ptr<DelayedCall> neighbour;
    // Captures neighbour by reference, because the variable is filled only after this lambda is
    // made. Both calls are due at 3 and this one was made first, so it runs first and can still
    // cancel the other.
    reactor.callLater(3, [&] {
        order.push_back("cancels its neighbour");
        neighbour->cancel();
    });
    neighbour = reactor.callLater(3, [&] { order.push_back("neighbour"); });

    EXPECT_TRUE(cancelled->active());
    cancelled->cancel();
    EXPECT_FALSE(cancelled->active());
    EXPECT_TRUE(cancelled->cancelled());
    // A cancelled call stays cancelled: neither a second cancel() nor a reset() is accepted.
    EXPECT_THROW(cancelled->cancel(), AlreadyCancelled);
    EXPECT_THROW(cancelled->reset(1), AlreadyCancelled);
    // reset() replaces the due time: with the clock still at 0, the call moves from 1 to 5.
    // delay() adds to it: 2 + 2 gives 4. The two therefore run in the opposite order to their
    // creation.
    moved->reset(5);
    delayed->delay(2);
    // Six calls were made and one was cancelled, which leaves five. The call that ends the loop is
    // made only after this count.
    EXPECT_EQ(reactor.getDelayedCalls().size(), 5u);

    reactor.callLater(10, [&] { reactor.crash(); });
    reactor.run();
    EXPECT_EQ(order, (std::vector<std::string>{"at 3", "cancels its neighbour", "delayed to 4", "moved to 5"}));
    EXPECT_TRUE(ran->called());
    EXPECT_FALSE(ran->active());
    // A call that has run refuses changes with a different error from one that was cancelled.
    EXPECT_THROW(ran->cancel(), AlreadyCalled);
    EXPECT_THROW(ran->reset(1), AlreadyCalled);
}

TEST(ReactorLoop, AFailingCallIsLoggedAndTheLoopGoesOn) {
    LogCapture capture;
    Reactor reactor(std::make_shared<VirtualClock>());
    bool after = false;
    reactor.callLater(1, [] { throw ValueError("delayed call broke"); });
    // Due after the failing call, so it can run only if the loop survived the exception. It is
    // also what ends the loop.
    reactor.callLater(2, [&] {
        after = true;
        reactor.crash();
    });
    reactor.run();
    EXPECT_TRUE(after);
    EXPECT_NE(capture.text().find("ValueError: delayed call broke"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("ERROR    [corvane.reactor] Unhandled error in delayed call"), std::string::npos);
}

TEST(ReactorLoop, ADescriptorThatRaisesIsLoggedUnderItsPrefixReportedLostAndDropped) {
    LogCapture capture;
    Reactor reactor;
    SocketPair pair;
    std::vector<std::string> order;
    auto reader = std::make_shared<PairReader>(pair.fds[0], order);
    // The flag is not cleared, so the reader would throw at every readiness if it stayed
    // registered.
    reader->throw_next = true;
    reactor.addReader(reader);
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    // Nothing in the reader ends the loop, so a timer does, after 0.2 seconds of real time.
    reactor.callLater(0.2, [&] { reactor.crash(); });
    reactor.run();
    // Exactly one entry: the loss is reported once, with the message of the exception that
    // doRead() threw.
    EXPECT_EQ(reader->lost, (std::vector<std::string>{"reader broke"}));
    // The reactor has dropped the reader by itself, which is why this test needs no removeReader()
    // before the pair closes.
    EXPECT_FALSE(reactor.isReading(reader.get()));
    EXPECT_TRUE(reactor.getReaders().empty());
    EXPECT_NE(capture.text().find("Unhandled error in PairReader:"), std::string::npos) << capture.text();
}

TEST(ReactorLoop, OneWatcherServesAReaderAndAWriterOfTheSameDescriptor) {
    Reactor reactor;
    SocketPair pair;
    std::vector<std::string> order;
    // Unregisters itself from within its first doWrite(). A socket with room in its send buffer is
    // writable all the time, so if the removal did not take effect at once, writes would climb
    // past 1 until the timer ends the loop.
    struct Writer : IWriteDescriptor {
        int fd;
        int writes = 0;
        Reactor* reactor;
        int fileno() const override { return fd; }
        std::exception_ptr doWrite() override {
            ++writes;
            reactor->removeWriter(this);
            return nullptr;
        }
        void connectionLost(const Failure&) override {}
    };
    auto reader = std::make_shared<PairReader>(pair.fds[0], order);
    auto writer = std::make_shared<Writer>();
    // Reader and writer share one descriptor number, so the reactor has to keep two interests in
    // it apart.
    writer->fd = pair.fds[0];
    writer->reactor = &reactor;
    reactor.addReader(reader);
    reactor.addWriter(writer);
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    reactor.callLater(0.1, [&] { reactor.crash(); });
    reactor.run();
    EXPECT_EQ(order, (std::vector<std::string>{"read"}));
    EXPECT_EQ(writer->writes, 1);
    // Removing the writer must leave the reader on the same descriptor registered.
    EXPECT_EQ(reactor.getReaders().size(), 1u);
    EXPECT_TRUE(reactor.getWriters().empty());
    reactor.removeReader(reader.get());
    reactor.removeReader(reader.get());  // not registered: nothing happens
    EXPECT_TRUE(reactor.getReaders().empty());
}

TEST(ReactorLoop, CallFromThreadRunsEveryCallInTheReactorThreadInOrderPerThread) {
    Reactor reactor;
    EXPECT_FALSE(reactor.isInIOThread()) << "before the loop runs no thread is the reactor thread";
    constexpr int kThreads = 8, kCalls = 200;
    std::vector<std::vector<int>> seen(kThreads);
    // Counts calls that ran in the wrong thread. It is atomic because such calls could run at the
    // same time; the lists in seen have no lock, since they rely on the very property under test.
    std::atomic<int> outside{0};
    std::thread::id loop_thread;
    std::vector<std::thread> threads;
    // The threads start from inside the running loop, after loop_thread is set, so the id is in
    // place before they can post a call.
    reactor.callWhenRunning([&] {
        loop_thread = std::this_thread::get_id();
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCalls; ++i) {
                    reactor.callFromThread([&, t, i] {
                        if (!reactor.isInIOThread() || std::this_thread::get_id() != loop_thread) ++outside;
                        seen[t].push_back(i);
                        bool all = true;
                        // Each call checks whether all eight lists hold 200 entries. That first
                        // becomes true at the last of the 1600 calls, which ends the loop.
                        for (auto& s : seen) all = all && s.size() == kCalls;
                        if (all) reactor.crash();
                    });
                }
            });
        }
    });
    // A time limit: if a call were lost, the loop would end here and the size check below would
    // fail instead of the test hanging.
    reactor.callLater(10, [&] { reactor.crash(); });
    reactor.run();
    // The threads use locals of this test by reference, so they must be joined before it returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(outside.load(), 0);
    for (auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kCalls));
        // Order is checked within one thread's calls only; calls of different threads may
        // interleave.
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(s[i], i);
    }
}

TEST(ReactorLoop, ShutdownPhasesRunInOrderAndWaitForTheirDeferreds) {
    Reactor reactor;
    std::vector<std::string> order;
    Deferred slow;
    // The phases are registered in reverse, so the order seen at the end can come only from the
    // phase and not from registration.
    reactor.addSystemEventTrigger(Phase::after, "shutdown", [&] { order.push_back("after"); });
    reactor.addSystemEventTrigger(Phase::during, "shutdown", [&] { order.push_back("during"); });
    reactor.addSystemEventTrigger(Phase::before, "shutdown", Reactor::Trigger([&]() -> std::optional<Deferred> {
                                      order.push_back("before");
                                      // The timer fires the captured slow, while the trigger
                                      // returns a copy of it, so the two must share their state.
                                      // "during" may run only after this timer, which shows that
                                      // the loop still serves delayed calls while shutdown waits.
                                      reactor.callLater(0.05, [&] {
                                          order.push_back("before's deferred fires");
                                          slow.callback(Value());
                                      });
                                      return slow;
                                  }));
    auto removed = reactor.addSystemEventTrigger(Phase::before, "shutdown", [&] { order.push_back("removed"); });
    reactor.removeSystemEventTrigger(removed);
    EXPECT_THROW(reactor.removeSystemEventTrigger(removed), ValueError);
    reactor.callWhenRunning([&] {
        order.push_back("running");
        reactor.stop();
        // The first stop() has already begun the shutdown, so a second one is refused, just like
        // the one made below before the loop runs.
        EXPECT_THROW(reactor.stop(), ReactorNotRunning);
    });
    EXPECT_THROW(reactor.stop(), ReactorNotRunning);
    reactor.run();
    EXPECT_FALSE(reactor.running());
    EXPECT_EQ(order, (std::vector<std::string>{"running", "before", "before's deferred fires", "during", "after"}));
}

TEST(ReactorLoop, ScaledAndVirtualClocks) {
    ScaledClock scaled(1000);
    double start = scaled.now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // At 1000 times real speed, 5 ms of sleep is at least 5 seconds on this clock. In the other
    // direction, 10 of its seconds take 10 / 1000 = 0.01 real ones.
    EXPECT_GE(scaled.now() - start, 4.0);
    EXPECT_DOUBLE_EQ(scaled.real_interval(10), 0.01);

    Reactor reactor(std::make_shared<ScaledClock>(1000));
    double fired_at = 0;
    double began = reactor.seconds();
    auto real_start = std::chrono::steady_clock::now();
    // 100 seconds of the scaled clock pass in about 0.1 real seconds, far below the limit of 5
    // checked at the end.
    reactor.callLater(100, [&] {
        fired_at = reactor.seconds() - began;
        reactor.crash();
    });
    reactor.run();
    EXPECT_GE(fired_at, 100.0);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
}

TEST(ReactorLoop, DeferToThreadFiresInTheReactorThread) {
    Reactor reactor;
    std::thread::id worker, fired;
    Value result;
    std::string failure;
    reactor.callWhenRunning([&] {
        reactor.deferToThread([&] {
            worker = std::this_thread::get_id();
            return Value(42);
        }).addCallback([&](const Value& v) {
            fired = std::this_thread::get_id();
            result = v;
            return v;
        });
        // The return type is spelled out because a body that only throws would be deduced as void,
        // and the function has to yield a Value.
        reactor.deferToThread([]() -> Value { throw ValueError("no"); }).addErrback([&](const Failure& f) {
            failure = f.repr();
            // Ends the loop a little after the error arrives, which leaves the first Deferred time
            // to fire too. The 5 second timer is the fallback.
            reactor.callLater(0.01, [&] { reactor.crash(); });
            return Value();
        });
    });
    reactor.callLater(5, [&] { reactor.crash(); });
    reactor.run();
    EXPECT_EQ(result, Value(42));
    // run() was called in this thread, so it is the reactor thread: the callback must have run
    // here and the work itself elsewhere.
    EXPECT_EQ(fired, std::this_thread::get_id());
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(failure, "<Failure ValueError: no>");
}

}  // namespace
}  // namespace corvane::reactor
