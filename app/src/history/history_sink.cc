/*
 * Passes each run event straight on to a shared history handle, with no buffering, filtering or
 * error handling of its own. Callers get it from the factory at the end, which returns only the
 * engine's sink interface.
 */
#include "history/history_sink.h"

namespace vantrel::app {
namespace {

class HistorySink : public engine::RunSink {
 public:
  explicit HistorySink(std::shared_ptr<store::HistoryHandle> h) : h_(std::move(h)) {}
  void run_started(const Run& run) override { h_->run_started(run); }
  void samples(const std::string& id, const std::vector<IntervalSample>& batch) override {
    h_->samples(id, batch);
  }
  void run_finished(const Run& run) override { h_->run_finished(run); }

 private:
  std::shared_ptr<store::HistoryHandle> h_;
};

}  // namespace

std::shared_ptr<engine::RunSink> history_sink(std::shared_ptr<store::HistoryHandle> history) {
  return std::make_shared<HistorySink>(std::move(history));
}

}  // namespace vantrel::app
