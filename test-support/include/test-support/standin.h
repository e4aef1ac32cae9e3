// The local stand-in of the service that the client's tests talk to.
#pragma once

#include <sys/types.h>

// nlohmann here: the stand-in is steered with free-form JSON values, not records.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "test-support/temp_dir.h"

namespace vantrel::test_support {

// Moves this test program into a network namespace of its own with only loopback, once, so the
// stand-in's fixed port is free whatever else runs in parallel. Answers an error text or "".
std::string enter_private_network();

// The local stand-in of the service (standin/standin.py) on the test build's fixed address.
class StandIn {
 public:
  StandIn() = default;
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Starts it; untrusted serves a certificate the client's CA did not sign. "" or an error text.
  std::string start(bool untrusted = false);
  // Starts it on a free loopback port in the current network, for clients built with an
  // explicit address (base()) and the stand-in's CA (ca_file()).
  std::string start_on_free_port();
  std::string base() const;
  static std::string ca_file();
  void stop();

  nlohmann::json command(const nlohmann::json& cmd);
  // Queues one canned answer for method and path; extra holds the other keys (status, body, ...).
  void push(const std::string& method, const std::string& path, nlohmann::json extra);
  int count(const std::string& method, const std::string& path);
  nlohmann::json last(const std::string& method, const std::string& path);
  // Every PUT so far, in order: objects with path, headers, body and the status answered.
  nlohmann::json puts();

 private:
  std::string launch(bool untrusted, int port);
  bool read_line(std::string& line, int timeout_ms);
  pid_t pid_ = -1;
  int port_ = 0;
  int to_child_ = -1;
  int from_child_ = -1;
  std::optional<TempDir> work_;
  std::string pending_;
};

}  // namespace vantrel::test_support
