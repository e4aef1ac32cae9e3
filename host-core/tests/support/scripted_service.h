// A stand-in for the background service: a socket in a temporary folder whose connections are
// answered one after another from scripts, on a thread of its own, with plain blocking calls.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unix_socket.h"
#include "test-support/temp_dir.h"

namespace vantrel::host::testing {

// A fresh folder; `path` is its name as the socket calls take it.
struct TempFolder {
  test_support::TempDir dir{"vantrel-host"};
  std::string path = dir.str();
};

struct Step {
  enum class Kind { read_line, send, wait_closed };
  Kind kind;
  std::string bytes = {};
};
inline Step read_line() { return {Step::Kind::read_line}; }
inline Step send(std::string bytes) { return {Step::Kind::send, std::move(bytes)}; }
// Waits until the client closes its end (a silent service: nothing is ever sent).
inline Step wait_closed() { return {Step::Kind::wait_closed}; }

class ScriptedService {
 public:
  // One script per connection, in the order the connections come.
  explicit ScriptedService(std::vector<std::vector<Step>> scripts);
  ~ScriptedService();

  std::string path() const { return folder_.path + "/host.sock"; }
  // Completes when every script has run to its end.
  std::shared_future<void> finished() const { return finished_; }
  // The lines received so far, line feeds included.
  std::vector<std::string> lines() const;

 private:
  void run(std::vector<std::vector<Step>> scripts);
  bool readable(int fd);

  TempFolder folder_;
  rt::UniqueFd listener_;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::promise<void> done_;
  std::shared_future<void> finished_ = done_.get_future().share();
  std::thread thread_;
};

}  // namespace vantrel::host::testing
