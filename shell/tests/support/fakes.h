/*
 * Lets a test run UI work by hand and see what the window was told. Posted work is queued under a
 * lock and runs on the thread that calls drain. The window appends to plain vectors without a
 * lock, so its calls and the test's reads belong on that one thread.
 */
#pragma once
// Stand-ins for the UI thread and the window, for tests of the bridge without a display.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace vantrel::shell::testing {

// Queues posted work; the test drains it as the UI thread would.
class FakeUi : public UiThread {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  // True for whichever thread asks, workers included.
  bool on_ui_thread() const override { return true; }
  std::size_t drain() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> w;
      {
        // The lock covers only the pop. Work runs outside it, so it may post again without
        // deadlocking, and the loop then runs that new work too.
        std::lock_guard lock(mu_);
        if (queue_.empty()) return n;
        w = std::move(queue_.front());
        queue_.pop_front();
      }
      w();
      ++n;
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

class FakeWindow : public MainWindow, public PageSink {
 public:
  void show() override { visible = true, calls.push_back("show"); }
  void hide() override { visible = false, calls.push_back("hide"); }
  void unminimize() override { minimized = false, calls.push_back("unminimize"); }
  void focus() override { calls.push_back("focus"); }
  void minimize() override { minimized = true, calls.push_back("minimize"); }
  void toggle_maximize() override { maximized = !maximized, calls.push_back("toggle_maximize"); }
  void start_dragging() override { calls.push_back("start_dragging"); }
  bool is_visible() const override { return visible; }
  bool is_minimized() const override { return minimized; }
  bool is_maximized() const override { return maximized; }
  void reload() override { calls.push_back("reload"); }
  void deliver(const PageMessage& m) override { delivered.push_back(m); }

  // Starts out on screen and not maximized, so a first toggle maximizes it.
  bool visible = true, minimized = false, maximized = false;
  std::vector<std::string> calls;
  std::vector<PageMessage> delivered;
};

}  // namespace vantrel::shell::testing
