// The threads the runtime runs blocking calls on, made so that a call that never returns cannot
// hold up the end of the program.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/task.h"

namespace vantrel::rt {

// A fixed set of threads taking jobs in the order they were posted. Unlike a pool that is
// joined, stop() waits for its threads only up to a deadline: a thread still in a job then is
// detached and carries on alone (it owns what it needs), and ends when its job returns.
class BlockingPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  explicit BlockingPool(unsigned threads);
  // stop() with a deadline that has passed, when stop() was not called.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // After stop() the job is destroyed without running.
  void post(std::unique_ptr<Job> job);

  // Drops the jobs not yet started, waits until `deadline` for the running ones and answers
  // how many threads were still in a job then (and are left running). Called once, by one
  // thread; never from a thread of this pool.
  std::size_t stop(Clock::time_point deadline);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  // Shared with the threads: one left running outlives the pool.
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace vantrel::rt
