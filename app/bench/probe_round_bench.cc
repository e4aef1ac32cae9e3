// One probe round over 8 loopback servers in 8 locations, from an empty cache each time: the
// figure the location list waits for when it first opens.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/probes.h"

namespace {

using namespace vantrel;

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Takes and closes every connection, as a real server would: a queue nobody empties fills up
// after a few dozen rounds and every later connect then waits out its bound.
class Acceptor {
 public:
  explicit Acceptor(std::vector<int> fds) : fds_(std::move(fds)), thread_([this] { loop(); }) {}
  ~Acceptor() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  void loop() {
    std::vector<pollfd> polled;
    for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (auto& p : polled)
        if (p.revents & POLLIN)
          if (int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  Acceptor acceptor(fds);
  auto net = engine::preflight::system_network(runtime);
  for (auto _ : st) {
    auto cache = std::make_shared<app::ProbeCache>();
    app::ProbeRound round{runtime, net, cache, [] { return false; }, app::ProbeLimits{}};
    auto answer = runtime.block_on(app::probe_servers(round, servers));
    if (answer.size() != servers.size()) st.SkipWithError("a loopback server had no reading");
  }
}
BENCHMARK(BM_ProbeRoundOfEight)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
