// One probe round over 8 loopback servers in 8 locations, from an empty cache each time: the
// figure the location list waits for when it first opens.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/probes.h"

namespace {

using namespace vantrel;

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 512);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void BM_ProbeRoundOfEight(benchmark::State& st) {
  rt::Runtime runtime;
  std::vector<int> fds;
  std::vector<Server> servers;
  for (int i = 0; i < 8; ++i) {
    Server s;
    s.id = "s" + std::to_string(i);
    s.host = "127.0.0.1";
    fds.push_back(listen_loopback(s.port));
    s.label = s.id;
    s.city = "City " + std::to_string(i);
    servers.push_back(s);
  }
  auto net = engine::preflight::system_network(runtime);
  for (auto _ : st) {
    auto cache = std::make_shared<app::ProbeCache>();
    app::ProbeRound round{runtime, net, cache, [] { return false; }};
    auto answer = runtime.block_on(app::probe_servers(round, servers));
    if (answer.size() != servers.size()) st.SkipWithError("a loopback server had no reading");
  }
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_ProbeRoundOfEight)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
