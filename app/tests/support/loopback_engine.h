#pragma once
// The real engine as a test server on loopback, and the engine children this process still has.
#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "test-support/engine_server.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::app::testing {

// A persistent "<engine> -s" on a free loopback port, ended with the object. Readiness is read
// from /proc: a probe connection would make the server renew its socket just as a run begins.
using LoopbackServer = test_support::PersistentEngineServer;

// Every child of every thread of this process, zombies included.
inline std::set<pid_t> children() {
  std::set<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    for (pid_t p; in >> p;) out.insert(p);
  }
  closedir(d);
  return out;
}

// A custom-mode request to one loopback engine server, in the page's JSON form.
inline nlohmann::json loopback_request_json(int port, const std::string& seconds = "30") {
  nlohmann::json server = {{"id", "loop"},
                           {"host", "127.0.0.1"},
                           {"port", port},
                           {"portMax", nullptr},
                           {"label", "Loopback"},
                           {"country", nullptr},
                           {"city", nullptr},
                           {"sponsor", nullptr},
                           {"lineRateMbps", nullptr},
                           {"listedOptions", nullptr},
                           {"listedSupport", nullptr},
                           {"provenance", "userSupplied"}};
  return {{"mode", "custom"},
          {"automatic", false},
          {"targets", {server}},
          {"options", {{"time", seconds}}},
          {"password", nullptr}};
}

inline TestRequest loopback_request(int port, const std::string& seconds = "30") {
  return vantrel::from_json<TestRequest>(loopback_request_json(port, seconds).dump());
}

}  // namespace vantrel::app::testing
