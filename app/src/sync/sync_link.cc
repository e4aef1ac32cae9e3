/*
 * Adapts a SyncSignal to the store's SyncLink interface by forwarding both calls, and shares
 * ownership so the signal lives at least as long as the link.
 */
#include "app/sync/sync_link.h"

namespace vantrel::app {
namespace {

class SignalLink : public store::SyncLink {
 public:
  explicit SignalLink(std::shared_ptr<api::SyncSignal> s) : s_(std::move(s)) {}
  std::optional<std::string> queue_account() override { return s_->queue_account(); }
  void wake() override { s_->wake(); }

 private:
  std::shared_ptr<api::SyncSignal> s_;
};

}  // namespace

std::shared_ptr<store::SyncLink> sync_link(std::shared_ptr<api::SyncSignal> signal) {
  return std::make_shared<SignalLink>(std::move(signal));
}

}  // namespace vantrel::app
