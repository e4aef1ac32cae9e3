// Loopback throughput through the run coordinator against the engine run directly.
//
// Target: a run through RunManager::start reaches at least 98% of the raw engine's throughput on
// the same test. One local engine server on 127.0.0.1; then, alternating, (a) the engine client
// started here with the arguments the coordinator's custom leg gets, its figure read from the
// "end" record, and (b) a custom run against the same server through the coordinator with a sink
// that discards, its figure read from the run's metrics. Prints every figure and the median of
// the pairwise ratios coordinator/raw. Exits non-zero only when a run fails, never on a ratio.
//
//   cmake --build <build> --target vantrel_bench_coordinator
//   <build>/engine/vantrel_bench_coordinator [--seconds 5] [--pairs 3]
//       [--direction download|upload] [--server-cpus 4] [--client-cpus 5-6]
//       [--engine <build>/app/traffic-engine]
//
// Build it optimised (-DCMAKE_BUILD_TYPE=Release) for figures worth quoting. Loopback figures of
// one run swing by a quarter on a busy machine: quote the median of many pairs, not one pair.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/command_line.h"
#include "engine/driver.h"
#include "engine/plans.h"
#include "engine/run_manager.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_request.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace eng = vantrel::engine;

struct Args {
  unsigned seconds = 5;
  unsigned pairs = 3;
  bool download = true;
  std::string engine = VANTREL_BENCH_ENGINE;
  // Loopback throughput swings with where the two ends land; fixed processors steady it.
  std::optional<cpu_set_t> server_cpus;
  std::optional<cpu_set_t> client_cpus;  // this program, its threads and the clients it starts
};

// "2", "2,3" or "4-7".
std::optional<cpu_set_t> parse_cpus(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t dash = item.find('-');
    unsigned first = 0;
    unsigned last = 0;
    auto number = [](std::string_view t, unsigned& out) {
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return ec == std::errc{} && end == t.data() + t.size() && out < CPU_SETSIZE;
    };
    if (!number(item.substr(0, dash), first)) return std::nullopt;
    last = first;
    if (dash != std::string_view::npos && !number(item.substr(dash + 1), last)) return std::nullopt;
    if (last < first) return std::nullopt;
    for (unsigned c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

bool parse_unsigned(std::string_view text, unsigned& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size() && out > 0;
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (key == "--seconds") {
      if (!parse_unsigned(value, a.seconds) || a.seconds > 600) return std::nullopt;
    } else if (key == "--pairs") {
      if (!parse_unsigned(value, a.pairs) || a.pairs > 100) return std::nullopt;
    } else if (key == "--direction") {
      if (value != "download" && value != "upload") return std::nullopt;
      a.download = value == "download";
    } else if (key == "--server-cpus") {
      if (!(a.server_cpus = parse_cpus(value))) return std::nullopt;
    } else if (key == "--client-cpus") {
      if (!(a.client_cpus = parse_cpus(value))) return std::nullopt;
    } else if (key == "--engine") {
      a.engine = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  return a;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Read from /proc rather than by connecting: a probe connection would disturb the server.
bool port_listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  const std::string want = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A child of this program that dies with it; stdout piped when `out` is given.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::string& program, const std::vector<std::string>& args, bool pipe_out,
            const std::optional<cpu_set_t>& cpus = std::nullopt) {
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(pipe_out ? fds[1] : null, 1);
    ::dup2(null, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pipe_out) ::close(fds[1]);
  if (pid < 0) {
    if (pipe_out) ::close(fds[0]);
    return {};
  }
  return {pid, pipe_out ? fds[0] : -1};
}

int reap(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EngineServer {
 public:
  EngineServer(const std::string& engine, const std::optional<cpu_set_t>& cpus)
      : port_(free_port()) {
    if (port_ == 0) return;
    child_ = spawn(engine, {"-s", "-B", "127.0.0.1", "-p", fmt::format("{}", port_)}, false, cpus);
    if (child_.pid < 0) return;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      if (port_listening(port_)) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~EngineServer() {
    if (child_.pid < 0) return;
    ::kill(-child_.pid, SIGTERM);
    reap(child_.pid, 3000ms);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

  // The server closes its listener while it tidies up after a test; a client that comes in
  // that gap is refused, so each run waits for it to listen again.
  bool wait_listening() const {
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      if (port_listening(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Why it does not listen: ended (and how), or still running.
  std::string state() {
    if (child_.pid < 0) return "not started";
    int status = 0;
    if (::waitpid(child_.pid, &status, WNOHANG) != child_.pid) return "still running";
    child_.pid = -1;
    if (WIFEXITED(status)) return fmt::format("exited with {}", WEXITSTATUS(status));
    return fmt::format("ended by signal {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

 private:
  std::uint16_t port_ = 0;
  Child child_;
  bool ready_ = false;
};

// The options of the custom leg; the same map goes to the coordinator.
eng::OptionValueMap test_options(const Args& a) {
  eng::OptionValueMap o;
  eng::set_option(o, "time", fmt::format("{}", a.seconds));
  if (a.download) eng::set_option(o, "reverse", "true");
  return o;
}

vantrel::Server target_server(std::uint16_t port) {
  vantrel::Server s;
  s.id = fmt::format("127.0.0.1:{}", port);
  s.host = "127.0.0.1";
  s.port = port;
  s.label = s.id;
  s.provenance = vantrel::ServerProvenance::user_supplied;
  return s;
}

// The arguments the coordinator's custom leg starts the engine with, built the same way.
std::optional<std::vector<std::string>> coordinator_leg_args(const Args& a,
                                                             const vantrel::Server& server) {
  const eng::RunPlan plan = eng::plan_for_mode(vantrel::TestMode::custom, test_options(a));
  const eng::ServerPlan fitted = eng::server_plan(plan, server);
  for (const eng::PlannedLeg& leg : fitted.legs) {
    if (!leg.options) continue;
    auto built = eng::leg_args(leg, server);
    if (auto* list = std::get_if<std::vector<std::string>>(&built)) return *list;
    return std::nullopt;
  }
  return std::nullopt;
}

struct Figure {
  std::optional<double> mbps;
  double wall_seconds = 0;
  std::string problem;
};

// The same field the coordinator's end fold reads: received for a download, sent for an upload.
Figure raw_run(const Args& a, const std::vector<std::string>& args) {
  Figure f;
  const auto t0 = Clock::now();
  Child c = spawn(a.engine, args, true);
  if (c.pid < 0) {
    f.problem = "the engine could not be started";
    return f;
  }
  std::string out;
  const auto deadline = t0 + std::chrono::seconds(a.seconds + 30);
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      f.problem = "the engine did not end in time";
      ::kill(-c.pid, SIGKILL);
      break;
    }
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) continue;
    if (p.revents == 0) continue;
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c.out);
  const int code = reap(c.pid, 5000ms);
  f.wall_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!f.problem.empty()) return f;

  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto j = nlohmann::json::parse(out.begin() + static_cast<std::ptrdiff_t>(start),
                                   out.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (!j.is_object() || j.value("event", "") != "end") continue;
    const char* key = a.download ? "sum_received" : "sum_sent";
    const auto& data = j["data"];
    if (data.contains(key) && data[key].contains("bits_per_second")) {
      f.mbps = data[key]["bits_per_second"].get<double>() / 1e6;
    }
  }
  if (!f.mbps) f.problem = fmt::format("no end figure from the engine (exit {})", code);
  return f;
}

class DiscardSink : public eng::RunSink {
 public:
  void run_started(const vantrel::Run&) override {}
  void samples(const std::string&, const std::vector<vantrel::IntervalSample>& batch) override {
    count_ += batch.size();
  }
  void run_finished(const vantrel::Run&) override {}
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;  // written under the coordinator's lock only
};

Figure coordinator_run(const Args& a, vantrel::rt::Runtime& runtime, eng::RunManager& manager,
                       const vantrel::Server& server) {
  Figure f;
  vantrel::TestRequest request;
  request.mode = vantrel::TestMode::custom;
  request.targets = {server};
  request.options = test_options(a);
  const auto t0 = Clock::now();
  auto started = manager.start(request);
  if (auto* e = std::get_if<eng::StartError>(&started)) {
    f.problem = "refused: " + e->text();
    return f;
  }
  auto snapshot = runtime.block_on(vantrel::rt::with_timeout(
      manager.wait_finished(std::get<std::string>(started)), std::chrono::seconds(a.seconds + 90)));
  f.wall_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!snapshot) {
    f.problem = "the run did not end in time";
    runtime.block_on(manager.stop());
    return f;
  }
  if (!*snapshot) {
    f.problem = "the coordinator no longer holds the run";
    return f;
  }
  const vantrel::Run& run = (*snapshot)->run;
  if (run.state != vantrel::RunState::completed || !run.metrics) {
    f.problem = "the run did not complete";
    for (const auto& line : run.log) f.problem += "\n    " + line;
    return f;
  }
  f.mbps = a.download ? run.metrics->download_mbps : run.metrics->upload_mbps;
  if (!f.mbps) f.problem = "the run's metrics have no figure for the direction";
  return f;
}

// User and system time of this process's own threads, without its children.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--pairs N] [--direction download|upload] "
                 "[--server-cpus LIST] [--client-cpus LIST] [--engine PATH]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  if (args->client_cpus &&
      ::sched_setaffinity(0, sizeof *args->client_cpus, &*args->client_cpus) != 0) {
    std::fprintf(stderr, "the client processors could not be set\n");
    return 2;
  }
  EngineServer server(args->engine, args->server_cpus);
  if (!server.ready()) {
    std::fprintf(stderr, "the engine server did not start on 127.0.0.1\n");
    return 1;
  }
  const vantrel::Server target = target_server(server.port());
  const auto leg = coordinator_leg_args(*args, target);
  if (!leg) {
    std::fprintf(stderr, "the test's options were refused\n");
    return 1;
  }
  std::string shown = "traffic-engine";
  for (const auto& s : *leg) shown += " " + s;
  fmt::print("test: {}\n", shown);

  int status = 0;
  std::vector<double> ratios;
  {
    vantrel::rt::Runtime runtime;
    auto sink = std::make_shared<DiscardSink>();
    auto manager = eng::RunManager::create(runtime, args->engine, eng::make_run_driver(runtime));
    manager->set_sink(sink);

    for (unsigned i = 1; i <= args->pairs && status == 0; ++i) {
      // The order turns each pair, so a drift of the machine's speed does not favour one side.
      const bool raw_first = i % 2 == 1;
      Figure raw;
      Figure coord;
      double coord_cpu = 0;
      for (int side = 0; side < 2; ++side) {
        if (!server.wait_listening()) break;
        if ((side == 0) == raw_first) {
          raw = raw_run(*args, *leg);
        } else {
          const double before = own_cpu_seconds();
          coord = coordinator_run(*args, runtime, *manager, target);
          coord_cpu = own_cpu_seconds() - before;
        }
      }
      if (!server.wait_listening()) {
        fmt::print(stderr, "pair {}: the engine server no longer listens ({})\n", i,
                   server.state());
        status = 1;
        break;
      }
      if (!raw.mbps) {
        fmt::print(stderr, "pair {}: raw run failed: {}\n", i, raw.problem);
        status = 1;
        break;
      }
      if (!coord.mbps) {
        fmt::print(stderr, "pair {}: coordinator run failed: {}\n", i, coord.problem);
        status = 1;
        break;
      }
      const double ratio = *coord.mbps / *raw.mbps;
      ratios.push_back(ratio);
      fmt::print(
          "pair {} ({} first): raw {:.1f} Mbps ({:.2f} s)  coordinator {:.1f} Mbps ({:.2f} s, "
          "{:.3f} s CPU in this process)  ratio {:.4f}\n",
          i, raw_first ? "raw" : "coordinator", *raw.mbps, raw.wall_seconds, *coord.mbps,
          coord.wall_seconds, coord_cpu, ratio);
      std::fflush(stdout);
    }
    fmt::print("samples handed to the sink: {}\n", sink->count());
    runtime.shutdown();
  }
  if (!ratios.empty()) {
    fmt::print("median ratio coordinator/raw over {} pairs: {:.4f} (target 0.98)\n", ratios.size(),
               median(ratios));
  }
  return status;
}
