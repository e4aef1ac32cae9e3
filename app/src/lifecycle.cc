/*
 * Shuts down in two bounded steps, first the running test and then the history, and logs a step
 * that overruns instead of waiting on. It blocks the calling thread while stop_test runs on the
 * runtime.
 */
#include "app/lifecycle.h"

#include <future>

#include "app/state.h"
#include "runtime/log_line.h"
#include "runtime/runtime.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::lifecycle";

// The promise is shared because this task may finish after quit_sequence has given up waiting and
// returned.
rt::Task<void> stop_test(std::shared_ptr<engine::RunManager> runs,
                         std::shared_ptr<std::promise<void>> stopped) {
  co_await runs->stop();
  stopped->set_value();
}

void overran(std::string_view step) {
  rt::log_event(spdlog::level::warn, kTarget, "quit step overran", {{"step", step}});
}

}  // namespace

void quit_sequence(const SharedStates& shared, rt::Runtime& runtime) {
  // The first caller sets the flag; later ones return at once.
  if (shared.quit_guard->exchange(true)) return;
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  bool spawned = runtime.spawn(stop_test(shared.app->runs, stopped), "quit.stop_test");
  // If the spawn was refused, nothing would fulfil the promise and the full two seconds would be
  // wasted.
  if (spawned && done.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    overran("stop the test");
  if (shared.app->history && !shared.app->history->flush(std::chrono::seconds(1)))
    overran("flush the history");
}

}  // namespace vantrel::app
