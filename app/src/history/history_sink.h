#pragma once
// The history recorder as the run coordinator's sink: each run and its samples go to the store
// as the run progresses.

#include <memory>

#include "engine/run_manager.h"
#include "store/recorder.h"

namespace vantrel::app {

std::shared_ptr<engine::RunSink> history_sink(std::shared_ptr<store::HistoryHandle> history);

}  // namespace vantrel::app
