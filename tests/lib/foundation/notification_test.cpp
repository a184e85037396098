/*
 * Tests NotificationCenter: observers subscribe with a name and a sender, either of which may be
 * Any, and a post reaches each matching observer once. Posts made from inside an observer queue
 * behind the delivery in progress on that thread, while different threads deliver at the same
 * time. The center is one object for the whole process, so the fixture removes the observers it
 * handed out after each test. Recorder instances do the observing, and their action hooks let a
 * test post, subscribe, unsubscribe or throw in the middle of a delivery.
 */
#include "foundation/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "foundation/errors.h"
#include "support/testing.h"

namespace corvane::foundation {
namespace {

// Records what it receives; optionally runs an action from inside its handler.
class Recorder : public IObserver {
public:
    explicit Recorder(std::string label = "recorder") : label_(std::move(label)) {}

    void handle_notification(const Notification& n) override {
        {
            // The lock ends before the action runs, because an action may block or post again, and
            // two threads may be inside the same recorder. Recording first also means that a call
            // whose action throws still counts as received.
            std::lock_guard lock(mutex_);
            received_.push_back(n.name);
        }
        if (action) action(n);
    }
    std::vector<std::string> received() const {
        // Returns a copy made under the lock, so the caller can compare it while other threads
        // deliver.
        std::lock_guard lock(mutex_);
        return received_;
    }
    // This text turns up in the center's log lines and KeyError messages, where the tests compare
    // it literally.
    std::string repr() const override { return "<Recorder " + label_ + ">"; }

    std::function<void(const Notification&)> action;

private:
    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

class Sender : public Object {
public:
    std::string repr() const override { return "<Sender>"; }
};

class NotificationCenterTest : public ::testing::Test {
protected:
    NotificationCenter& center = NotificationCenter::instance();
    // Keeps each recorder alive until TearDown has purged it, even when the test's own pointers
    // are gone.
    std::vector<std::pair<std::shared_ptr<IObserver>, std::string>> cleanup;

    void TearDown() override {
        // Actions capture locals of the test body by reference, so a subscription left in the
        // center would call into a dead stack frame on a later matching post.
        for (auto& [o, _] : cleanup) center.purge_observer(*o);
    }
    std::shared_ptr<Recorder> recorder(const std::string& label = "recorder") {
        auto r = std::make_shared<Recorder>(label);
        cleanup.emplace_back(r, label);
        return r;
    }
};

TEST_F(NotificationCenterTest, IsOneProcessWideSingleton) {
    EXPECT_EQ(&NotificationCenter::instance(), &NotificationCenter::instance("default"));
    EXPECT_EQ(center.name(), "default");
}

TEST_F(NotificationCenterTest, MatchesNameAndSenderAndDeliversOnceToEachObserver) {
    auto sender = std::make_shared<Sender>();
    auto other = std::make_shared<Sender>();
    // The three posts below sort these out: "TestEvent" from sender matches all four, the same
    // name from other matches all and by_name, and "OtherEvent" from sender matches all and
    // by_sender.
    auto all = recorder(), by_name = recorder(), by_sender = recorder(), exact = recorder();
    center.add_observer(all);
    center.add_observer(all, "TestEvent", sender);  // a second subscription of the same observer
    center.add_observer(by_name, "TestEvent");
    center.add_observer(by_sender, Any, sender);
    center.add_observer(exact, "TestEvent", sender);
    center.add_observer(exact, "TestEvent", sender);  // the same subscription twice is one

    center.post_notification("TestEvent", sender);
    center.post_notification("TestEvent", other);
    center.post_notification("OtherEvent", sender);

    // Both subscriptions of this observer match the first post, yet "TestEvent" appears once for
    // it and once for the second post.
    EXPECT_EQ(all->received(), (std::vector<std::string>{"TestEvent", "TestEvent", "OtherEvent"}));
    EXPECT_EQ(by_name->received(), (std::vector<std::string>{"TestEvent", "TestEvent"}));
    EXPECT_EQ(by_sender->received(), (std::vector<std::string>{"TestEvent", "OtherEvent"}));
    EXPECT_EQ(exact->received(), (std::vector<std::string>{"TestEvent"}));
}

TEST_F(NotificationCenterTest, UnknownSenderReceivesOnlyAnonymousPosts) {
    auto sender = std::make_shared<Sender>();
    auto anonymous = recorder(), any = recorder();
    center.add_observer(anonymous, "Ping", UnknownSender);
    center.add_observer(any, "Ping", Any);
    // A post without a sender counts as coming from UnknownSender, which matches the subscription
    // to that marker as well as the one to Any.
    center.post_notification("Ping");
    center.post_notification("Ping", sender);
    EXPECT_EQ(anonymous->received().size(), 1u);
    EXPECT_EQ(any->received().size(), 2u);
}

TEST_F(NotificationCenterTest, PostsFromObserversQueueBehindTheCurrentDeliveryInOrder) {
    std::vector<std::string> order;
    auto first = recorder("first"), second = recorder("second");
    first->action = [&](const Notification& n) {
        order.push_back("first:" + n.name);
        if (n.name == "A") {
            center.post_notification("B");
            center.post_notification("C");
            center.post_notification("D");
            // Reached before B is delivered, since the three posts above return after queueing; a
            // nested delivery would put "first:B" ahead of this entry.
            order.push_back("first:posted");
        }
    };
    second->action = [&](const Notification& n) { order.push_back("second:" + n.name); };
    center.add_observer(first, "A");
    center.add_observer(first, "B");
    center.add_observer(first, "C");
    center.add_observer(first, "D");
    center.add_observer(second, "A");
    center.add_observer(second, "B");
    center.add_observer(second, "C");
    center.add_observer(second, "D");

    // Returns once the queue has drained, so all nine entries are present: two observers times
    // four names, plus "first:posted".
    center.post_notification("A");
    // Every recipient of A runs before B is delivered, whatever their order; B, C, D follow in posting order.
    ASSERT_EQ(order.size(), 9u);
    // The first three entries must be both recipients of A and the marker. Which observer comes
    // first is left open, so the checks search instead of comparing positions.
    std::vector<std::string> head(order.begin(), order.begin() + 3);
    EXPECT_NE(std::find(head.begin(), head.end(), "second:A"), head.end());
    EXPECT_NE(std::find(head.begin(), head.end(), "first:posted"), head.end());
    auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    EXPECT_LT(pos("first:B"), pos("first:C"));
    EXPECT_LT(pos("second:B"), pos("first:C"));
    EXPECT_LT(pos("first:C"), pos("first:D"));
    EXPECT_LT(pos("second:C"), pos("first:D"));
}

TEST_F(NotificationCenterTest, RecipientsAreWorkedOutWhenANotificationReachesTheHead) {
    auto late = recorder("late");
    auto adder = recorder("adder");
    adder->action = [&](const Notification& n) {
        if (n.name == "A") {
            center.add_observer(late);  // counts for B, queued behind A, but not for A
            center.post_notification("B");
        }
    };
    center.add_observer(adder, "A");
    center.post_notification("A");
    // The subscription covers every name, so a missing "A" shows that A's recipients were fixed
    // before its delivery began.
    EXPECT_EQ(late->received(), (std::vector<std::string>{"B"}));
}

TEST_F(NotificationCenterTest, ObserverRemovedDuringDeliveryStillReceivesFromTheSnapshot) {
    auto victim = recorder("victim"), remover = recorder("remover");
    // Each observer removes the other, so whichever runs first has unsubscribed its partner before
    // the partner's turn. That makes the test independent of delivery order.
    remover->action = [&](const Notification&) { center.discard_observer(victim, "A"); };
    victim->action = [&](const Notification&) { center.discard_observer(remover, "A"); };
    center.add_observer(remover, "A");
    center.add_observer(victim, "A");
    center.post_notification("A");
    EXPECT_EQ(victim->received().size(), 1u);
    EXPECT_EQ(remover->received().size(), 1u);
    center.post_notification("A");
    // Both removals have taken effect by now, so the second post reaches nobody and the total
    // stays at two.
    EXPECT_EQ(victim->received().size() + remover->received().size(), 2u);
}

TEST_F(NotificationCenterTest, FailingObserverIsLoggedWithEveryLinePrefixedAndOthersStillRun) {
    testing::LogCapture capture;
    auto failing = recorder("failing"), healthy = recorder("healthy");
    failing->action = [](const Notification&) { throw ValueError("broken\nsecond line"); };
    center.add_observer(failing, "Boom");
    center.add_observer(healthy, "Boom");
    center.post_notification("Boom");
    center.post_notification("Boom");

    EXPECT_EQ(healthy->received().size(), 2u);
    auto lines = capture.lines();
    // Each failure writes three lines: the headline, the exception's first line and its second
    // line. Two posts give six, which also shows that a failing observer stays subscribed.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "ERROR    [main] Unhandled exception in notification observer <Recorder failing> while "
                        "handling notification 'Boom'");
    EXPECT_EQ(lines[1], "ERROR    [main] ValueError: broken");
    EXPECT_EQ(lines[2], "ERROR    [main] second line");
    EXPECT_EQ(lines[3], lines[0]);
}

// Derives from Exit, which the center lets through to the poster, whereas the ValueError in the
// test above is logged and swallowed.
struct TestExit : Exit {
    const char* type_name() const noexcept override { return "TestExit"; }
};

TEST_F(NotificationCenterTest, AnExitLeavesThePostAndTheQueueStaysUsable) {
    auto exiting = recorder("exiting"), later = recorder("later");
    exiting->action = [&](const Notification& n) {
        if (n.name == "Kill") {
            // Queued before the throw, so it is still waiting when the delivery of "Kill" is
            // abandoned.
            center.post_notification("Queued");
            throw TestExit();
        }
    };
    center.add_observer(exiting, "Kill");
    center.add_observer(later, "Queued");
    center.add_observer(later, "After");
    EXPECT_THROW(center.post_notification("Kill"), TestExit);
    center.post_notification("After");
    // What was queued behind the abandoned delivery is delivered by the next post of the thread.
    EXPECT_EQ(later->received(), (std::vector<std::string>{"Queued", "After"}));
}

TEST_F(NotificationCenterTest, RemoveAndDiscardFollowTheExactSubscription) {
    auto sender = std::make_shared<Sender>();
    auto r = recorder("r");
    center.add_observer(r, "A", sender);
    try {
        // Leaving out the sender means Any, and that is a different subscription from the one made
        // with a specific sender; removal matches exactly and not by wildcard.
        center.remove_observer(r, "A");
        FAIL() << "remove with another sender must fail";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "observer <Recorder r> not registered for 'A' events from Any");
    }
    try {
        center.remove_observer(r, Any, sender);
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "observer <Recorder r> not registered for Any events from <Sender>");
    }
    // Unlike remove_observer, discard_observer accepts a subscription that does not exist.
    EXPECT_NO_THROW(center.discard_observer(r, "B", sender));
    center.post_notification("A", sender);
    EXPECT_EQ(r->received().size(), 1u) << "failed removals change nothing";
    center.remove_observer(r, "A", sender);
    center.post_notification("A", sender);
    EXPECT_EQ(r->received().size(), 1u);
}

TEST_F(NotificationCenterTest, PostingWithAnyIsRefusedAndDeliversNothing) {
    auto r = recorder();
    // Subscribes to everything, so a refused post that still got delivered would be noticed.
    center.add_observer(r);
    try {
        // Any is a wildcard for subscribing; a post needs a concrete name and sender, and the
        // marker is refused in either place.
        center.post_notification("A", Any);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "name and/or sender must not be the special object Any");
    }
    EXPECT_THROW(center.post_notification(Any), ValueError);
    EXPECT_TRUE(r->received().empty());
}

TEST_F(NotificationCenterTest, NotificationCarriesDataCenterAndTextForms) {
    auto sender = std::make_shared<Sender>();
    auto r = recorder();
    std::string seen;
    const NotificationCenter* seen_center = nullptr;
    // Runs on the posting thread during the post, so the values it stores can be read without a
    // lock once the post returns.
    r->action = [&](const Notification& n) {
        EXPECT_EQ(n.get<int>("code"), 200);
        EXPECT_FALSE(n.has("missing"));
        EXPECT_THROW(n.get<int>("missing"), KeyError);
        // The key exists but holds an int; asking for another type raises TypeError, distinct from
        // the KeyError for an absent key.
        EXPECT_THROW(n.get<std::string>("code"), TypeError);
        seen = n.repr();
        seen_center = n.center;
    };
    center.add_observer(r, "Done");
    center.post_notification("Done", sender, NotificationData::make({{"code", 200}, {"reason", "OK"}}));
    EXPECT_EQ(seen, "Notification('Done', <Sender>, NotificationData(code=200, reason='OK'))");
    EXPECT_EQ(seen_center, &center);
    EXPECT_EQ(NotificationData().repr(), "NotificationData()");
}

TEST_F(NotificationCenterTest, WeakProxyDoesNotKeepTheObserverAndIsPurgedWhenItDiesInAnotherThread) {
    // Made directly and not through recorder(), whose cleanup list would hold a second owner and
    // keep the observer from dying.
    auto observer = std::make_shared<Recorder>("weak");
    std::weak_ptr<Recorder> weak = observer;
    auto proxy = ObserverWeakrefProxy::get(*observer);
    EXPECT_EQ(proxy, ObserverWeakrefProxy::get(*observer)) << "one proxy per live observer";
    center.add_observer(proxy, "W");
    center.post_notification("W");
    EXPECT_EQ(observer->received().size(), 1u);

    // Added through one proxy, removed through the other form: no subscription left.
    center.add_observer(ObserverWeakrefProxy::get(*observer), "X");
    center.remove_observer(ObserverWeakrefProxy::get(*observer), "X");

    // Moving the pointer into the lambda makes the new thread its last owner, so the destructor
    // runs there. The join guarantees that it has finished before the checks below.
    std::thread([o = std::move(observer)]() mutable { o.reset(); }).join();
    EXPECT_TRUE(weak.expired());
    // The proxy's subscription went with the observer: removing it now is a missing subscription.
    EXPECT_THROW(center.remove_observer(proxy, "W"), KeyError);
    EXPECT_NO_THROW(center.post_notification("W"));
}

TEST_F(NotificationCenterTest, PostsFromSeveralThreadsRunAtTheSameTime) {
    // Two threads post; each observer call waits for the other thread's call to have
    // started, which only happens when deliveries of different threads overlap.
    std::barrier meet(2);
    std::atomic<int> calls{0};
    auto r = recorder("concurrent");
    r->action = [&](const Notification&) {
        meet.arrive_and_wait();
        calls.fetch_add(1);
    };
    center.add_observer(r, "Parallel");
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) center.post_notification("Parallel");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 100);
}

TEST_F(NotificationCenterTest, ManyThreadsSubscribeAndPostWithoutLosingDeliveries) {
    constexpr int kThreads = 8, kPosts = 200;
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Recorder>> owners;
    for (int t = 0; t < kThreads; ++t) {
        // Recorders are made on the main thread because recorder() appends to the cleanup list
        // without a lock; the worker threads then just read owners.
        auto r = recorder("t" + std::to_string(t));
        r->action = [&](const Notification&) { delivered.fetch_add(1); };
        owners.push_back(r);
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A sender of its own keeps each thread's posts away from the other recorders, so the
            // total is exactly 8 * 200 = 1600.
            auto sender = std::make_shared<Sender>();
            center.add_observer(owners[t], "Stress", sender);
            for (int i = 0; i < kPosts; ++i) {
                center.post_notification("Stress", sender);
                // Changes the subscriptions while other threads look up recipients; nothing is
                // posted under this name, so the count is unaffected.
                center.add_observer(owners[t], "Churn");
                center.discard_observer(owners[t], "Churn");
            }
            // Throws KeyError if the subscription got lost in the churn, and an exception leaving
            // the thread would end the process.
            center.remove_observer(owners[t], "Stress", sender);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), kThreads * kPosts);
}

}  // namespace
}  // namespace corvane::foundation
