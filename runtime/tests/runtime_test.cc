#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, ShutdownEndsEveryDetachedTask) {
  Runtime rt;
  std::atomic<int> ended{0};
  auto looping = [&]() -> Task<void> {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{ended};
    for (;;) co_await sleep_for(10ms);
  };
  auto waiting = [&]() -> Task<void> {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{ended};
    Bounded<int> never(1);
    co_await never.recv();
  };
  ASSERT_TRUE(rt.spawn(looping()));
  ASSERT_TRUE(rt.spawn(waiting()));
  rt.block_on(sleep_for(20ms));
  EXPECT_EQ(rt.task_count(), 2u);
  rt.shutdown();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(rt.task_count(), 0u);
  EXPECT_FALSE(rt.spawn(looping()));
}

TEST(Runtime, ShutdownRacingSpawnsStillCancelsEveryTask) {
  // A task spawned while shutdown() is collecting its tasks must still be cancelled, not left
  // waiting out the grace period.
  for (int round = 0; round < 1000; ++round) {
    Runtime rt({2, 1, 2s});
    std::atomic<bool> go{false};
    std::thread spawner([&] {
      while (!go) std::this_thread::yield();
      while (rt.spawn(sleep_for(1h), "sleeper")) {
      }
    });
    go = true;
    while (rt.task_count() == 0) std::this_thread::yield();
    rt.shutdown();
    spawner.join();
    ASSERT_EQ(rt.task_count(), 0u) << "round " << round;
  }
}

// A caller blocked on a task must not outlive shutdown() on another thread: the task is
// cancelled like a spawned one and the caller gets the cancellation.
TEST(Runtime, ShutdownCancelsATaskSomeoneBlocksOn) {
  Runtime rt;
  std::exception_ptr thrown;
  std::thread caller([&] {
    try {
      rt.block_on(sleep_for(1h));
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  while (rt.task_count() == 0) std::this_thread::yield();
  rt.shutdown();
  caller.join();
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    EXPECT_TRUE(is_cancellation(e)) << e.what();
  }
  EXPECT_EQ(rt.task_count(), 0u);
  EXPECT_THROW(rt.block_on(sleep_for(1ms)), std::logic_error);
}

// A task stuck past the grace period (here in a blocking call, which cannot be interrupted)
// still releases its caller, with Cancelled, before shutdown() waits for the blocking pool.
TEST(Runtime, TaskOutlivingTheGracePeriodReleasesItsCaller) {
  Runtime rt({2, 1, 20ms});
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  auto stuck = [&]() -> Task<int> {
    co_await rt.run_blocking([&] {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    co_return 1;
  };
  std::exception_ptr thrown;
  std::thread caller([&] {
    try {
      rt.block_on(stuck());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::thread stopper([&] { rt.shutdown(); });
  caller.join();  // returns while the blocking call is still held
  ASSERT_TRUE(thrown);
  EXPECT_THROW(std::rethrow_exception(thrown), Cancelled);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
}

// Blocking calls held inside until the test lets them go; each call owns the hold, so one that
// outlives its runtime touches nothing else.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  int finished = 0;

  void enter() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    ++finished;
    cv.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == n; });
  }
  // Lets the calls go and answers how many had finished before.
  int release() {
    int before;
    {
      std::lock_guard lock(mu);
      before = finished;
      released = true;
    }
    cv.notify_all();
    return before;
  }
  void wait_finished(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == n; });
  }
};

// Runs `f` on a thread of its own, joined on leaving. returned() is bounded only so that a call
// that never comes back fails its test here, not at the suite's limit.
class OnAThread {
 public:
  explicit OnAThread(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          f();
          done_.set_value();
        }) {}
  ~OnAThread() { thread_.join(); }
  bool returned() { return ended_.wait_for(30s) == std::future_status::ready; }

 private:
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
  std::thread thread_;
};

// A blocking call that never returns by itself (an open on a hung network mount) must not hold
// shutdown() past the pool bound, in either pool; once it does return, long after, nothing of
// the runtime it came from is touched.
TEST(Runtime, ShutdownLeavesAStuckBlockingCallBehind) {
  auto hold = std::make_shared<Hold>();
  auto stuck = [hold] { hold->enter(); };
  auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 1, 20ms});
  rt->spawn([&rt, stuck]() -> Task<void> { co_await rt->run_blocking(stuck); });
  rt->spawn([&rt, stuck]() -> Task<void> { co_await rt->run_pinned(stuck); });
  hold->wait_started(2);
  {
    OnAThread stopper([&] {
      rt->shutdown();
      rt.reset();
    });
    const bool returned = stopper.returned();
    (void)hold->release();
    EXPECT_TRUE(returned) << "shutdown waited for the stuck calls";
  }
  hold->wait_finished(2);
}

// A caller that stops waiting for an abandonable call (its bound passed, or the runtime shuts
// down, with a grace and a pool bound far longer than the test) resumes while the call still
// runs, and shutdown() does not wait for the call; it ends later on its own thread and its
// answer goes nowhere.
TEST(Runtime, AnAbandonableCallLetsItsCallerGoWhileItRuns) {
  auto hold = std::make_shared<Hold>();
  auto stuck = [hold] {
    hold->enter();
    return std::string("late");
  };
  auto rt = std::make_unique<Runtime>(RuntimeOptions{2, 2, 60s, 60s});
  // A select whose other branch is done at once cancels the wait for the call.
  auto first =
      rt->block_on(race(rt->run_blocking_abandonable(stuck), []() -> Task<void> { co_return; }()));
  EXPECT_EQ(first.index(), 1u) << "the caller went on without the call";
  rt->spawn([&rt, stuck]() -> Task<void> { (void)co_await rt->run_blocking_abandonable(stuck); });
  hold->wait_started(2);
  {
    OnAThread stopper([&] { rt->shutdown(); });
    const bool returned = stopper.returned();
    EXPECT_EQ(hold->release(), 0) << "both callers went while the calls ran";
    EXPECT_TRUE(returned) << "shutdown waited for an abandonable call";
  }
  EXPECT_EQ(rt->task_count(), 0u);
  hold->wait_finished(2);
}

// Two threads ending the runtime at once (the quit sequence and a destructor, say): both
// return, once, with the runtime stopped.
TEST(Runtime, ShutdownFromTwoThreadsAtOnce) {
  for (int round = 0; round < 50; ++round) {
    Runtime rt({2, 1, 20ms});
    std::atomic<bool> release{false};
    // Outlives the grace period, so both calls are past their first step together.
    rt.spawn([&]() -> Task<void> {
      co_await rt.run_blocking([&] {
        while (!release) std::this_thread::sleep_for(1ms);
      });
    });
    while (rt.task_count() == 0) std::this_thread::yield();
    std::atomic<int> returned{0};
    auto stop = [&] {
      rt.shutdown();
      EXPECT_FALSE(rt.spawn(sleep_for(1ms)));
      ++returned;
    };
    std::thread a(stop), b(stop);
    std::this_thread::sleep_for(5ms);
    release = true;
    a.join();
    b.join();
    ASSERT_EQ(returned.load(), 2) << "round " << round;
    EXPECT_TRUE(rt.is_shutting_down());
  }
}

TEST(Runtime, SpawnKeepsACapturingLambdaAlive) {
  Runtime rt;
  auto [tx, rx] = OneShot<std::string>::make();
  auto shared = std::make_shared<std::string>("kept");
  {
    auto tx_holder = std::make_shared<OneShot<std::string>::Sender>(std::move(tx));
    rt.spawn([shared, tx_holder]() -> Task<void> {
      co_await sleep_for(5ms);  // the closure object is long gone from this scope by now
      tx_holder->send(*shared);
    });
  }
  shared.reset();
  EXPECT_EQ(rt.block_on(rx.recv()), "kept");
}

TEST(Runtime, RunBlockingReturnsValueAndRethrows) {
  Runtime rt;
  auto work = [&]() -> Task<int> {
    int a = co_await rt.run_blocking([] { return 40; });
    auto first = co_await rt.run_pinned([] { return std::this_thread::get_id(); });
    auto again = co_await rt.run_pinned([] { return std::this_thread::get_id(); });
    EXPECT_EQ(first, again);
    co_await rt.run_blocking([] {});
    try {
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      a += 2;
    }
    co_return a;
  };
  EXPECT_EQ(rt.block_on(work()), 42);
}

TEST(Runtime, TimeoutAndRace) {
  Runtime rt;
  auto work = [&]() -> Task<void> {
    auto slow = co_await with_timeout(
        []() -> Task<int> {
          co_await sleep_for(10s);
          co_return 1;
        }(),
        10ms);
    EXPECT_FALSE(slow.has_value());
    auto fast = co_await with_timeout([]() -> Task<int> { co_return 7; }(), 10s);
    EXPECT_EQ(fast, 7);
    auto r = co_await race(sleep_for(10s), []() -> Task<int> { co_return 3; }());
    EXPECT_EQ(r.index(), 1u);
  };
  rt.block_on(work());
}

// A failing branch ends the select at once; before, the select waited on the other branch.
TEST(Runtime, SelectsRethrowAFailingTask) {
  Runtime rt;
  CancelSignal never;
  auto fails = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("broken");
  };
  auto work = [&]() -> Task<int> {
    int thrown = 0;
    try {
      co_await with_timeout(fails(), 1h);
    } catch (const std::runtime_error&) {
      ++thrown;
    }
    try {
      co_await never.guard(fails());
    } catch (const std::runtime_error&) {
      ++thrown;
    }
    try {
      co_await race(fails(), sleep_for(1h));
    } catch (const std::runtime_error&) {
      ++thrown;
    }
    co_return thrown;
  };
  EXPECT_EQ(rt.block_on(work()), 3);
}

TEST(CancelSignal, WaitGuardAndState) {
  Runtime rt;
  CancelSignal sig;
  auto work = [&]() -> Task<void> {
    EXPECT_FALSE(sig.is_cancelled());
    auto done = co_await sig.guard([]() -> Task<int> { co_return 5; }());
    EXPECT_EQ(done, 5);
    rt.spawn([](CancelSignal s) -> Task<void> {
      co_await sleep_for(5ms);
      s.cancel();
    }(sig));
    auto stopped = co_await sig.guard(sleep_for(10s));
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(sig.is_cancelled());
    co_await sig.wait();  // at once once cancelled
  };
  rt.block_on(work());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt({.worker_threads = 4});
  AsyncMutex mu;
  int inside = 0, max_inside = 0, total = 0;
  Bounded<int> done(16);
  // A named lambda: a coroutine lambda's captures live in the closure, not the frame.
  auto worker = [&]() -> Task<void> {
    for (int k = 0; k < 50; ++k) {
      auto g = co_await mu.lock();
      max_inside = std::max(max_inside, ++inside);
      co_await sleep_for(std::chrono::microseconds(10));
      --inside;
      ++total;
    }
    co_await done.send(1);
  };
  for (int i = 0; i < 8; ++i) rt.spawn(worker());
  rt.block_on([&]() -> Task<void> {
    for (int i = 0; i < 8; ++i) co_await done.recv();
  }());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 400);
  EXPECT_TRUE(mu.try_lock().owns_lock());
}

}  // namespace
}  // namespace vantrel::rt
