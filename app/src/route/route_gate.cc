#include "app/route/route_gate.h"

#include <cstdint>
#include <set>

#include "runtime/wait_queue.h"

namespace vantrel::app {

// Tickets in arrival order; `serving` is the one whose turn it is (held or about to be).
struct RouteGate::State {
  std::shared_ptr<rt::detail::WaitQueue> q = std::make_shared<rt::detail::WaitQueue>();
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
  std::set<std::uint64_t> given_up;  // waits cancelled before their turn

  void advance_locked() {
    ++serving;
    while (given_up.erase(serving)) ++serving;
    q->notify_all_locked();
  }
};

RouteGate::RouteGate() : state_(std::make_shared<State>()) {}

RouteGate::Guard& RouteGate::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void RouteGate::Guard::unlock() {
  if (!state_) return;
  std::lock_guard lock(state_->q->mu);
  state_->advance_locked();
  state_ = nullptr;
}

RouteGate::Guard RouteGate::try_lock() {
  std::lock_guard lock(state_->q->mu);
  if (state_->serving != state_->next) return {};
  ++state_->next;
  return Guard(state_);
}

std::uint64_t RouteGate::queued() const {
  std::lock_guard lock(state_->q->mu);
  return state_->next - state_->serving - state_->given_up.size();
}

namespace {

// A place in the queue; one left without being taken (a cancelled wait) is given up.
struct Turn {
  std::shared_ptr<RouteGate::State> s;
  std::uint64_t ticket;
  bool taken = false;
  ~Turn();
};

}  // namespace

Turn::~Turn() {
  if (taken) return;
  std::lock_guard lock(s->q->mu);
  if (s->serving == ticket)
    s->advance_locked();
  else
    s->given_up.insert(ticket);
}

rt::Task<RouteGate::Guard> RouteGate::lock() {
  Turn turn{state_, 0};
  {
    std::lock_guard lock(state_->q->mu);
    turn.ticket = state_->next++;
  }
  auto s = state_;
  std::uint64_t ticket = turn.ticket;
  auto my_turn = [s, ticket] { return s->serving == ticket; };  // checked under q->mu
  for (;;) {
    {
      std::lock_guard lock(s->q->mu);
      if (my_turn()) break;
    }
    co_await s->q->wait(my_turn);  // throws when cancelled; `turn` then gives the place up
  }
  turn.taken = true;
  co_return Guard(s);
}

}  // namespace vantrel::app
