// One probe round over 8 loopback servers in 8 locations, from an empty cache each time: the
// figure the location list waits for when it first opens. Target: under 0.5 s.
//
// Anchor: BareConnects makes the round's connects to the same 8 listeners without our code:
// per server the round's attempts one after another, all servers at once, each a non-blocking
// connect waited with poll and closed. The gap between the two rows is the round's own cost.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/servers/probes.h"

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

// Eight loopback servers in eight locations, each with its listener taken care of.
struct Listeners {
  std::vector<Server> servers;
  std::unique_ptr<Acceptor> acceptor;

  Listeners() {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      Server s;
      s.id = "s" + std::to_string(i);
      s.host = "127.0.0.1";
      fds.push_back(listen_loopback(s.port));
      s.label = s.id;
      s.city = "City " + std::to_string(i);
      servers.push_back(s);
    }
    acceptor = std::make_unique<Acceptor>(std::move(fds));
  }
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

void BM_ProbeRoundOfEight(benchmark::State& st) {
  rt::Runtime runtime;
  const auto& servers = listeners().servers;
  auto net = engine::preflight::system_network(runtime);
  for (auto _ : st) {
    auto cache = std::make_shared<app::ProbeCache>();
    app::ProbeRound round{runtime, net, cache, [] { return false; }, app::ProbeLimits{}};
    auto answer = runtime.block_on(app::probe_servers(round, servers));
    if (answer.size() != servers.size()) st.SkipWithError("a loopback server had no reading");
  }
}

// One attempt's socket, or -1 once its server is through (or failed).
struct Slot {
  std::uint16_t port;
  int left;
  int fd = -1;
  bool failed = false;
};

// Opens the slot's next attempt; a connect that ends at once is closed and the next one opened.
void open_next(Slot& s) {
  while (s.left > 0 && !s.failed) {
    --s.left;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(s.port);
    const int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) return;
    s.failed = rc != 0;
    ::close(s.fd);
    s.fd = -1;
  }
}

// The servers that got every attempt through within the connect bound of each wait.
std::size_t bare_round(const std::vector<Server>& servers, const app::ProbeLimits& limits) {
  const int bound_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect).count());
  std::vector<Slot> slots;
  for (const auto& server : servers) slots.push_back({server.port, limits.attempts});
  for (auto& s : slots) open_next(s);
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (auto& s : slots)
      if (s.fd >= 0) polled.push_back({s.fd, POLLOUT, 0});
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), bound_ms) <= 0) {
      for (auto& s : slots) {
        if (s.fd < 0) continue;
        s.failed = true;
        ::close(std::exchange(s.fd, -1));
      }
      break;
    }
    auto p = polled.begin();
    for (auto& s : slots) {
      if (s.fd < 0) continue;
      if ((p++)->revents == 0) continue;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      ::close(std::exchange(s.fd, -1));
      s.failed = error != 0;
      open_next(s);
    }
  }
  std::size_t through = 0;
  for (const auto& s : slots) through += s.failed ? 0 : 1;
  return through;
}

void BM_BareConnects(benchmark::State& st) {
  const auto& servers = listeners().servers;
  for (auto _ : st)
    if (bare_round(servers, app::ProbeLimits{}) != servers.size())
      st.SkipWithError("a loopback server did not connect");
}
BENCHMARK(BM_ProbeRoundOfEight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConnects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
