/*
 * Supplies a host that never has a server: the app is always the owner, the state is always
 * stopped, and stopping succeeds at once. Code that expects a Host can therefore run without a
 * special case.
 */
#include "app/host.h"

namespace vantrel::app {
namespace {

// Nothing is hosted: stopping has nothing to do.
class NoServerBackend : public HostBackend {
 public:
  rt::Task<std::optional<HostError>> stop() override { co_return std::nullopt; }
};

class NoHosting : public Host {
 public:
  rt::Task<Owner> current_owner() override { co_return owner::App{}; }
  bool service_owned() const override { return false; }
  HostServerState app_server_state() const override { return HostServerState::stopped; }
  std::shared_ptr<HostBackend> backend() const override { return backend_; }

 private:
  std::shared_ptr<HostBackend> backend_ = std::make_shared<NoServerBackend>();
};

}  // namespace

std::shared_ptr<Host> no_hosting() { return std::make_shared<NoHosting>(); }

}  // namespace vantrel::app
