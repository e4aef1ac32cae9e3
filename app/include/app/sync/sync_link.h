#pragma once
// The result sync as the history recorder sees it: which account a finished run is queued for,
// and the wake-up of the sync worker once it is.

#include <memory>

#include "api-client/auth.h"
#include "store/recorder.h"

namespace vantrel::app {

std::shared_ptr<store::SyncLink> sync_link(std::shared_ptr<api::SyncSignal> signal);

}  // namespace vantrel::app
