// Channels between tasks. Every receive is an ordinary awaitable: bound it with with_timeout(),
// CancelSignal::guard() or race(); a cancelled receive takes nothing off the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace vantrel::rt {

// Closes a channel core when the last sender handle goes away.
template <class Core>
std::shared_ptr<void> make_close_token(const std::shared_ptr<Core>& core) {
  return std::shared_ptr<void>(nullptr, [core](void*) { core->close(); });
}

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver sees every value sent after it subscribed, as long as it keeps up.
// The channel keeps the last `capacity` values; a receiver that falls further behind gets
// Lagged{missed} once and then continues with the oldest value still kept.

struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed>;

template <class T>
class Broadcast {
  struct Core {
    explicit Core(std::size_t cap) : capacity(cap), ring(cap) {}
    std::shared_ptr<detail::WaitQueue> q = std::make_shared<detail::WaitQueue>();
    std::size_t capacity;
    std::vector<std::optional<T>> ring;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    bool closed = false;
    std::uint64_t oldest() const { return next_seq > capacity ? next_seq - capacity : 0; }
    void close() {
      std::lock_guard lock(q->mu);
      closed = true;
      q->notify_all_locked();
    }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      release();
      core_ = std::move(o.core_);
      next_ = o.next_;
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, Lagged when values were overwritten before this receiver read them,
    // Closed once the channel is closed and everything kept has been read.
    Task<BroadcastResult<T>> recv() {
      auto core = core_;
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        co_await core->q->wait([&] { return core->next_seq > next_ || core->closed; });
      }
    }

    // nullopt when nothing is waiting and the channel is open.
    std::optional<BroadcastResult<T>> try_recv() {
      std::lock_guard lock(core_->q->mu);
      auto& c = *core_;
      if (next_ < c.oldest()) {
        auto missed = c.oldest() - next_;
        next_ = c.oldest();
        return BroadcastResult<T>(Lagged{missed});
      }
      if (next_ < c.next_seq) {
        auto& slot = c.ring[next_ % c.capacity];
        ++next_;
        return BroadcastResult<T>(std::in_place_index<0>, *slot);
      }
      if (c.closed) return BroadcastResult<T>(Closed{});
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}
    void release() {
      if (!core_) return;
      // The local outlives the lock: the last owner frees the state after unlocking.
      auto core = std::move(core_);
      std::lock_guard lock(core->q->mu);
      if (--core->receivers == 0) core->q->notify_all_locked();
    }
    std::shared_ptr<Core> core_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity)
      : core_(std::make_shared<Core>(
            capacity == 0 ? throw std::invalid_argument("broadcast capacity must be positive")
                          : capacity)),
        token_(make_close_token(core_)) {}

  // Returns how many receivers are subscribed; a value sent after close() is dropped.
  std::size_t send(T value) const {
    std::lock_guard lock(core_->q->mu);
    auto& c = *core_;
    if (c.closed) return 0;
    c.ring[c.next_seq % c.capacity] = std::move(value);
    ++c.next_seq;
    c.q->notify_all_locked();
    return c.receivers;
  }

  // A receiver that sees values sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(core_->q->mu);
    ++core_->receivers;
    return Receiver(core_, core_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(core_->q->mu);
    return core_->receivers;
  }

  // Completes once no receiver is subscribed (at once when none is): a sender that reads from
  // elsewhere can stop when nobody listens any more.
  Task<void> unsubscribed() const {
    auto core = core_;
    auto none = [&] {
      std::lock_guard lock(core->q->mu);
      return core->receivers == 0;
    };
    while (!none()) co_await core->q->wait([&] { return core->receivers == 0; });
  }

  // Receivers read what is kept, then get Closed. Also happens when the last copy of this
  // handle is destroyed.
  void close() const { core_->close(); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<void> token_;
};

// ---------------------------------------------------------------------------------------------
// Watch: the latest value, and a wake-up for receivers when it changes.

template <class T>
class Watch {
  struct Core {
    explicit Core(T v) : value(std::move(v)) {}
    std::shared_ptr<detail::WaitQueue> q = std::make_shared<detail::WaitQueue>();
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    void close() {
      std::lock_guard lock(q->mu);
      closed = true;
      q->notify_all_locked();
    }
  };

 public:
  class Receiver {
   public:
    // The current value; marks it seen.
    T get() {
      std::lock_guard lock(core_->q->mu);
      seen_ = core_->version;
      return core_->value;
    }
    // The current value without marking it seen.
    T peek() const {
      std::lock_guard lock(core_->q->mu);
      return core_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(core_->q->mu);
      return core_->version != seen_;
    }
    // Waits for a value not yet seen; false once the sender closed and nothing new is left.
    Task<bool> changed() {
      auto core = core_;
      co_await core->q->wait([&] { return core->version != seen_ || core->closed; });
      co_return mark_seen();
    }
    // Waits until the value satisfies `pred` (checked at once, then on every change);
    // nullopt when the sender closed first.
    template <class Pred>
    Task<std::optional<T>> wait_for(Pred pred) {
      for (;;) {
        T v = get();
        if (pred(v)) co_return v;
        bool more = co_await changed();
        if (!more) co_return std::nullopt;
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<Core> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}
    // Locked steps stay out of coroutine bodies: no guard lives across a suspension point.
    bool mark_seen() {
      std::lock_guard lock(core_->q->mu);
      if (core_->version == seen_) return false;
      seen_ = core_->version;
      return true;
    }
    std::shared_ptr<Core> core_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial = T{})
      : core_(std::make_shared<Core>(std::move(initial))), token_(make_close_token(core_)) {}

  void send(T value) const {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the channel's lock; keep `f` short.
  template <class F>
  void modify(F&& f) const {
    std::lock_guard lock(core_->q->mu);
    f(core_->value);
    ++core_->version;
    core_->q->notify_all_locked();
  }

  T get() const {
    std::lock_guard lock(core_->q->mu);
    return core_->value;
  }

  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(core_->q->mu);
    return Receiver(core_, core_->version);
  }

  void close() const { core_->close(); }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<void> token_;
};

// ---------------------------------------------------------------------------------------------
// Bounded: a queue of at most `capacity` values; send waits while it is full. A shared handle:
// whoever produces calls close(), after which receivers drain what is queued and get nullopt.

template <class T>
class Bounded {
  struct Core {
    std::shared_ptr<detail::WaitQueue> q = std::make_shared<detail::WaitQueue>();
    std::size_t capacity = 1;
    std::deque<T> items;
    bool closed = false;
  };

 public:
  enum class TrySend { sent, full, closed };

  explicit Bounded(std::size_t capacity) : core_(std::make_shared<Core>()) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be positive");
    core_->capacity = capacity;
  }

  // False (and the value dropped) when the channel is closed.
  Task<bool> send(T value) const {
    auto core = core_;
    for (;;) {
      switch (push(value)) {
        case TrySend::sent:
          co_return true;
        case TrySend::closed:
          co_return false;
        case TrySend::full:
          break;
      }
      co_await core->q->wait([&] { return core->closed || core->items.size() < core->capacity; });
    }
  }

  TrySend try_send(T value) const { return push(value); }

  // The next value; nullopt once closed and drained.
  Task<std::optional<T>> recv() const {
    auto core = core_;
    for (;;) {
      if (auto r = pop()) co_return std::move(*r);
      co_await core->q->wait([&] { return core->closed || !core->items.empty(); });
    }
  }

  std::optional<T> try_recv() const {
    auto r = pop();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  void close() const {
    std::lock_guard lock(core_->q->mu);
    core_->closed = true;
    core_->q->notify_all_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(core_->q->mu);
    return core_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(core_->q->mu);
    return core_->items.size();
  }
  std::size_t capacity() const { return core_->capacity; }

 private:
  // Moves from `value` only when it was queued.
  TrySend push(T& value) const {
    std::lock_guard lock(core_->q->mu);
    if (core_->closed) return TrySend::closed;
    if (core_->items.size() >= core_->capacity) return TrySend::full;
    core_->items.push_back(std::move(value));
    core_->q->notify_all_locked();
    return TrySend::sent;
  }
  // Outer nullopt: nothing queued and still open; inner nullopt: closed and drained.
  std::optional<std::optional<T>> pop() const {
    std::lock_guard lock(core_->q->mu);
    if (!core_->items.empty()) {
      std::optional<T> v(std::move(core_->items.front()));
      core_->items.pop_front();
      core_->q->notify_all_locked();
      return v;
    }
    if (core_->closed) return std::optional<T>();
    return std::nullopt;
  }
  std::shared_ptr<Core> core_;
};

// ---------------------------------------------------------------------------------------------
// OneShot: a single value from one sender to one receiver. A sender dropped without sending
// closes it, so the receiver never waits on a value that cannot come.

template <class T>
class OneShot {
  struct Core {
    std::shared_ptr<detail::WaitQueue> q = std::make_shared<detail::WaitQueue>();
    std::optional<T> value;
    bool closed = false;
    bool taken = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender&& o) noexcept {
      drop();
      core_ = std::move(o.core_);
      return *this;
    }
    ~Sender() { drop(); }
    // False when already sent or the receiver is gone.
    bool send(T value) {
      if (!core_) return false;
      auto core = std::move(core_);
      std::lock_guard lock(core->q->mu);
      if (core->closed) return false;
      core->value = std::move(value);
      core->closed = true;
      core->q->notify_all_locked();
      return true;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    void drop() {
      if (!core_) return;
      // The local outlives the lock: the last owner frees the state after unlocking.
      auto core = std::move(core_);
      std::lock_guard lock(core->q->mu);
      core->closed = true;
      core->q->notify_all_locked();
    }
    std::shared_ptr<Core> core_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      drop();
      core_ = std::move(o.core_);
      return *this;
    }
    ~Receiver() { drop(); }
    // The value, or nullopt when the sender went away without sending (or it was taken).
    Task<std::optional<T>> recv() {
      auto core = core_;
      if (!core) co_return std::nullopt;
      co_await core->q->wait([&] { return core->closed; });
      co_return take();
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
    std::optional<T> take() {
      std::lock_guard lock(core_->q->mu);
      if (core_->taken || !core_->value) return std::nullopt;
      core_->taken = true;
      return std::move(core_->value);
    }
    void drop() {
      if (!core_) return;
      // The local outlives the lock: the last owner frees the state after unlocking.
      auto core = std::move(core_);
      std::lock_guard lock(core->q->mu);
      core->closed = true;  // a later send reports the receiver gone
    }
    std::shared_ptr<Core> core_;
  };

  static std::pair<Sender, Receiver> make() {
    auto core = std::make_shared<Core>();
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace vantrel::rt
