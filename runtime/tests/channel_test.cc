/*
 * Exercises Broadcast, Watch, Bounded and OneShot on a real Runtime. Test bodies mostly run as
 * coroutines inside block_on, with spawned tasks playing the other side of the channel. Time-outs
 * of a few milliseconds or less are used where a wait may or should run out, while the 10 s ones
 * turn a hang into a failure.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "runtime/runtime.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;

class Channels : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, and this member outlives the locals of the test
  // body.
  Runtime rt;
};

TEST_F(Channels, BroadcastReportsLagThenResumesAtOldestKept) {
  // Room for three values: after sending 0 to 4, only 2, 3 and 4 remain.
  Broadcast<int> tx(3);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  rt.block_on([&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(tx.send(i), 2u);
      // fast reads each value straight after its send, so it never falls behind.
      EXPECT_EQ(std::get<int>(co_await fast.recv()), i);
    }
    // slow missed 0 and 1; 2, 3, 4 are still kept.
    EXPECT_EQ(std::get<Lagged>(co_await slow.recv()).missed, 2u);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(std::get<int>(co_await slow.recv()), i);
    tx.close();
    EXPECT_TRUE(std::holds_alternative<Closed>(co_await slow.recv()));
    EXPECT_TRUE(std::holds_alternative<Closed>(co_await fast.recv()));
  }());
}

TEST_F(Channels, BroadcastSubscriberSeesOnlyLaterValuesAndDrainsBeforeClosed) {
  Broadcast<std::string> tx(8);
  // Sent before anyone subscribed, so rx must start at "a".
  tx.send("before");
  auto rx = tx.subscribe();
  tx.send("a");
  tx.send("b");
  { auto copy = tx; }  // a copy going away does not close
  rt.block_on([&]() -> Task<void> {
    EXPECT_EQ(std::get<std::string>(co_await rx.recv()), "a");
    co_return;
  }());
  tx = Broadcast<std::string>(1);  // last handle of the first channel gone: closed
  rt.block_on([&]() -> Task<void> {
    // "b" was still unread when the channel closed, and has to come out before Closed does.
    EXPECT_EQ(std::get<std::string>(co_await rx.recv()), "b");
    EXPECT_TRUE(std::holds_alternative<Closed>(co_await rx.recv()));
  }());
}

TEST_F(Channels, BroadcastReceiveWakesOnSendAndTimesOutWithoutLoss) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  rt.block_on([&]() -> Task<void> {
    // Nothing has been sent, so this must time out. The receive further down shows that the
    // abandoned one did not disturb the subscription.
    EXPECT_FALSE(co_await with_timeout(rx.recv(), 5ms));
    // The handle is passed as a parameter, which copies it into the coroutine frame; a capture
    // would live in the lambda object, which is gone before the task resumes.
    rt.spawn([](Broadcast<int> tx) -> Task<void> {
      co_await sleep_for(5ms);
      tx.send(9);
    }(tx));
    auto r = co_await with_timeout(rx.recv(), 10s);
    EXPECT_TRUE(r);
    // ASSERT macros use a plain return, which a coroutine may not contain, so the test checks and
    // leaves by hand.
    if (!r) co_return;
    EXPECT_EQ(std::get<int>(*r), 9);
  }());
}

TEST_F(Channels, BroadcastTellsAWaitingSenderWhenTheLastReceiverGoes) {
  Broadcast<int> tx(2);
  // Held by pointer so that reset() can end each receiver at a chosen point.
  auto a = std::make_unique<Broadcast<int>::Receiver>(tx.subscribe());
  auto b = std::make_unique<Broadcast<int>::Receiver>(tx.subscribe());
  std::promise<void> done;
  auto ended = done.get_future();
  rt.spawn([&tx, &done]() -> Task<void> {
    co_await tx.unsubscribed();
    done.set_value();
  });
  a.reset();
  EXPECT_EQ(tx.receiver_count(), 1u);
  b.reset();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

TEST_F(Channels, WatchKeepsLatestAndNotifies) {
  Watch<int> w(0);
  auto rx = w.subscribe();
  rt.block_on([&]() -> Task<void> {
    EXPECT_FALSE(rx.has_changed());
    w.send(1);
    w.send(2);
    // Two sends count as one change here: the receiver sees 2 and never the 1.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 2);
    // The change has been taken in, so with no new send this wait runs out.
    EXPECT_FALSE(co_await with_timeout(rx.changed(), 5ms));
    rt.spawn([](Watch<int> w) -> Task<void> {
      // Four increments take the value from 2 to 6.
      for (int i = 3; i <= 6; ++i) {
        co_await sleep_for(1ms);
        w.modify([](int& v) { ++v; });
      }
    }(w));
    auto five = co_await with_timeout(rx.wait_for([](int v) { return v >= 5; }), 10s);
    // The outer optional is empty on a time-out, the inner one when wait_for ends without a match.
    EXPECT_TRUE(five && *five);
    if (!five || !*five) co_return;
    // The writer may have moved on to 6 by the time the value is read, so exactly 5 would be too
    // strict.
    EXPECT_GE(**five, 5);
    // The writer's last change lands before the close, so none comes after the drain below.
    auto last = co_await with_timeout(rx.wait_for([](int v) { return v == 6; }), 10s);
    EXPECT_TRUE(last && *last);
    w.close();
    // Uses up a change not yet taken in, so that the check below sees only the closed state.
    while (co_await rx.changed()) {
    }
    EXPECT_FALSE(co_await rx.changed());
  }());
}

TEST_F(Channels, BoundedSendWaitsWhileFullAndCloseDrains) {
  Bounded<int> ch(2);
  rt.block_on([&]() -> Task<void> {
    EXPECT_TRUE(co_await ch.send(1));
    EXPECT_EQ(ch.try_send(2), Bounded<int>::TrySend::sent);
    EXPECT_EQ(ch.try_send(3), Bounded<int>::TrySend::full);
    EXPECT_FALSE(co_await with_timeout(ch.send(3), 5ms));
    EXPECT_EQ(ch.size(), 2u);  // the timed-out send left nothing behind
    rt.spawn([](Bounded<int> ch) -> Task<void> {
      co_await sleep_for(5ms);
      co_await ch.recv();
    }(ch));
    EXPECT_TRUE(co_await ch.send(3));  // woke when the spawned task took one
    // The spawned task took 1, so 2 and 3 are still queued. Closing refuses new sends but leaves
    // those two to be received before nullopt.
    ch.close();
    EXPECT_FALSE(co_await ch.send(4));
    EXPECT_EQ(ch.try_send(4), Bounded<int>::TrySend::closed);
    EXPECT_EQ(co_await ch.recv(), 2);
    EXPECT_EQ(co_await ch.recv(), 3);
    EXPECT_EQ(co_await ch.recv(), std::nullopt);
  }());
}

TEST_F(Channels, CancelledReceiveTakesNothing) {
  Bounded<int> ch(4);
  rt.block_on([&]() -> Task<void> {
    // Many short-bounded receives racing with sends: every value is received exactly once.
    rt.spawn([](Bounded<int> ch) -> Task<void> {
      for (int i = 0; i < 200; ++i) {
        co_await ch.send(i);
        // The pause after 0, 7, 14 and so on is longer than the 30 us receive limit, so receives
        // also expire on an empty channel.
        if (i % 7 == 0) co_await sleep_for(std::chrono::microseconds(50));
      }
      ch.close();
    }(ch));
    int expected = 0;
    for (;;) {
      auto r = co_await with_timeout(ch.recv(), std::chrono::microseconds(30));
      // An empty outer optional is a time-out, so try again; an empty inner one means closed and
      // drained.
      if (!r) continue;
      if (!*r) break;
      // A value taken by a cancelled receive would show up as a gap, such as 8 arriving when 7 is
      // expected.
      EXPECT_EQ(**r, expected);
      ++expected;
    }
    EXPECT_EQ(expected, 200);
  }());
}

TEST_F(Channels, OneShotDeliversOnceAndReportsDroppedSender) {
  rt.block_on([&]() -> Task<void> {
    auto [tx, rx] = OneShot<std::string>::make();
    rt.spawn([](OneShot<std::string>::Sender tx) -> Task<void> {
      co_await sleep_for(2ms);
      tx.send("done");
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), "done");
    // The value was handed over already, so a second receive gets nothing.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);

    auto [tx2, rx2] = OneShot<int>::make();
    { auto gone = std::move(tx2); }
    auto none = co_await with_timeout(rx2.recv(), 10s);
    // The outer value rules out a time-out, and the empty inner one reports that the sender went
    // away without sending.
    EXPECT_TRUE(none.has_value() && !none->has_value());

    auto [tx3, rx3] = OneShot<int>::make();
    { auto gone = std::move(rx3); }
    // With the receiver gone, send has to report that nobody will get the value.
    EXPECT_FALSE(tx3.send(1));
  }());
}

// The last half to go frees the shared state; it must not do so while still holding its lock
// (ThreadSanitizer reports the unlock as a heap-use-after-free).
TEST_F(Channels, OneShotLastHalfDroppedFreesStateAfterUnlocking) {
  // Repeated because the last block is a race whose order changes from run to run.
  for (int i = 0; i < 200; ++i) {
    {
      auto [tx, rx] = OneShot<std::string>::make();
      { auto gone = std::move(rx); }
      { auto gone = std::move(tx); }  // sender is the last owner
    }
    {
      auto [tx, rx] = OneShot<std::string>::make();
      { auto gone = std::move(tx); }
      { auto gone = std::move(rx); }  // receiver is the last owner
    }
    {
      auto [tx, rx] = OneShot<std::string>::make();
      // The send and the sender's end run against the receiver's drop below, so either half may
      // turn out to be the last owner.
      std::thread t([tx = std::move(tx)]() mutable { tx.send("x"); });
      { auto gone = std::move(rx); }
      t.join();
    }
  }
}

}  // namespace
}  // namespace vantrel::rt
