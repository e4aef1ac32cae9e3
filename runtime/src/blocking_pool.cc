#include "runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vantrel::rt {

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<std::unique_ptr<Job>> queue;
  bool stopping = false;
  std::size_t alive = 0;  // threads that have not left their loop
  std::size_t busy = 0;   // threads in a job
};

BlockingPool::BlockingPool(unsigned threads) : state_(std::make_shared<State>()) {
  state_->alive = threads;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([s = state_] { work(s); });
}

BlockingPool::~BlockingPool() {
  if (!stopped_) stop(Clock::now());
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(state->mu);
      state->work_ready.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      job = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->busy;
    }
    job->run();
    job.reset();
    std::lock_guard lock(state->mu);
    --state->busy;
  }
  std::lock_guard lock(state->mu);
  --state->alive;
  state->thread_ended.notify_all();
}

void BlockingPool::post(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;  // destroyed on leaving, outside the lock
    state_->queue.push_back(std::move(job));
  }
  state_->work_ready.notify_one();
}

std::size_t BlockingPool::stop(Clock::time_point deadline) {
  stopped_ = true;
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->work_ready.notify_all();
  dropped.clear();
  std::size_t in_job;
  bool all_left;
  {
    std::unique_lock lock(state_->mu);
    // An idle thread leaves at once; only one in a job is waited for, up to the deadline.
    state_->thread_ended.wait(lock, [&] { return state_->alive == state_->busy; });
    state_->thread_ended.wait_until(lock, deadline, [&] { return state_->alive == 0; });
    in_job = state_->busy;
    all_left = state_->alive == 0;
  }
  // A thread that has left its loop ends at once; one still in a job holds its own share of
  // the state, so it may be let go.
  for (auto& t : threads_) {
    if (all_left) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
  return in_job;
}

}  // namespace vantrel::rt
