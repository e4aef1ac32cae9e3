// Traces through network namespaces the test builds: source, two routers and a destination
// joined by veth pairs. Needs root; skipped only where namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel-protocol/json.h"
#include "vantrel-protocol/route.h"

namespace vantrel {
namespace {

// Both outputs are discarded, so the result is the only sign. It is what std::system returns, on
// Linux a wait status: a command that exits with 1 gives 256, and 0 alone means success.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Gathers standard output until the command closes it. The exit status from pclose is dropped, so
// callers can judge by the text alone, and a pipe that cannot be opened looks like a command that
// printed nothing.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

// Why namespaces cannot be made here, or nothing.
std::optional<std::string> namespaces_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (sh("command -v ip") != 0) return "iproute2 is not installed";
  // The process id keeps test processes running side by side from colliding on the probe's name.
  std::string probe = "vtp" + std::to_string(::getpid());
  // Root alone is not proof, since a container may withhold the right, so a namespace is really
  // made and then removed.
  if (sh("ip netns add " + probe) != 0) return "this machine cannot make network namespaces";
  sh("ip netns del " + probe);
  return std::nullopt;
}

// source 10.77.1.1 - 10.77.1.2 first router 10.77.2.1 - 10.77.2.2 second router 10.77.3.1 -
// destination 10.77.3.2; every namespace and the hosts file go with the object, failures too.
class Chain {
 public:
  // Each step uses &=, which does not short-circuit: later steps still run after a failure, each
  // failure is recorded by run(), and ok_ stays false. The order matters: a link needs both
  // namespaces, and a route needs its gateway's subnet on an interface that is already up.
  Chain() {
    static std::atomic<int> counter{0};
    std::string base = "vtr" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    // The order here is the one src(), r1(), r2() and dst() index by, and the final letter is what
    // link() builds interface names from.
    for (const char* role : {"s", "a", "b", "d"}) names_.push_back(base + role);
    for (const auto& n : names_) ok_ &= run("ip netns add " + n);
    ok_ &= link(src(), "10.77.1.1", r1(), "10.77.1.2");
    ok_ &= link(r1(), "10.77.2.1", r2(), "10.77.2.2");
    ok_ &= link(r2(), "10.77.3.1", dst(), "10.77.3.2");
    ok_ &= in(src(), "ip route add default via 10.77.1.2");
    // A router is attached to two of the three subnets and needs a route to the third. Both
    // directions matter: without the way back, the second router's answers would never reach
    // 10.77.1.1.
    ok_ &= in(r1(), "ip route add 10.77.3.0/24 via 10.77.2.2");
    ok_ &= in(r2(), "ip route add 10.77.1.0/24 via 10.77.2.1");
    ok_ &= in(dst(), "ip route add default via 10.77.3.1");
    // Without forwarding, a router drops packets meant for others instead of answering an expired
    // TTL.
    for (const auto& r : {r1(), r2()}) ok_ &= in(r, "sysctl -qw net.ipv4.ip_forward=1");
    std::filesystem::create_directories(etc());
    std::ofstream(etc() / "hosts") << "127.0.0.1 localhost\n10.77.1.2 first.router.test\n"
                                      "10.77.2.2 second.router.test\n10.77.3.2 far.end.test\n";
  }
  ~Chain() {
    // Deleting a namespace takes its veth ends along, so links need no cleanup of their own.
    for (const auto& n : names_) run("ip netns del " + n);
    std::error_code ec;
    std::filesystem::remove_all(etc(), ec);
  }
  bool ok() const { return ok_; }
  const std::string& src() const { return names_[0]; }
  const std::string& r1() const { return names_[1]; }
  const std::string& r2() const { return names_[2]; }
  const std::string& dst() const { return names_[3]; }

  bool in(const std::string& ns, const std::string& command) {
    return run("ip netns exec " + ns + " " + command);
  }
  // One filter rule on the namespace's `hook` (input, output).
  bool nft(const std::string& ns, const std::string& hook, const std::string& rule) {
    // Table, chain and rule depend on one another in that order, and && stops at the first
    // failure. The single quotes keep the shell from ending the command at the ";" inside the
    // chain's definition.
    return in(ns, "nft add table ip t") &&
           in(ns, "nft 'add chain ip t c { type filter hook " + hook + " priority 0 ; }'") &&
           in(ns, "nft add rule ip t c " + rule);
  }
  // The tracer's outcome from the source, run as `prefix` (for example an unprivileged user).
  std::string trace(const std::string& prefix = "") {
    // The prefix comes after `ip netns exec` because entering the namespace needs root; privileges
    // are dropped only once inside. Standard error is merged in, so a tool that fails to start
    // shows its reason in the text.
    return capture("ip netns exec " + src() + " " + prefix +
                   " '" VANTREL_TRACE_TOOL "' 10.77.3.2 2>&1");
  }

 private:
  // `ip netns exec` mounts the files found under this path over those in /etc, so the tracer
  // resolves names from the chain's hosts file instead of the machine's.
  std::filesystem::path etc() const { return std::filesystem::path("/etc/netns") / src(); }
  // Records a failure without ending the test, which also lets the constructor and destructor use
  // it; tests stop themselves by asserting ok() or the returned value.
  static bool run(const std::string& command) {
    int rc = sh(command);
    if (rc != 0) ADD_FAILURE() << command << " failed (" << rc << ")";
    return rc == 0;
  }
  bool link(const std::string& a, const std::string& a_ip, const std::string& b,
            const std::string& b_ip) {
    // Each end is named after the last letter of the namespace it leads to: between source and
    // first router, "toa" sits in the source and "tos" in the router. The first router then holds
    // "tos" and "tob", which do not clash.
    std::string an = "to" + b.substr(b.size() - 1), bn = "to" + a.substr(a.size() - 1);
    return run("ip -n " + a + " link add " + an + " type veth peer name " + bn + " netns " + b) &&
           in(a, "ip addr add " + a_ip + "/24 dev " + an) &&
           in(b, "ip addr add " + b_ip + "/24 dev " + bn) && in(a, "ip link set " + an + " up") &&
           in(b, "ip link set " + bn + " up") && in(a, "ip link set lo up") &&
           in(b, "ip link set lo up");
  }
  std::vector<std::string> names_;
  bool ok_ = true;
};

// Output that is not JSON, such as the tool's "error: " line, is quoted in the failure, and the
// caller goes on with a default route.
Route parse(const std::string& out) {
  try {
    return from_json<Route>(out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a route: " << out;
    return {};
  }
}

class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no Chain is built.
    if (auto why = namespaces_unavailable()) GTEST_SKIP() << *why;
  }
};

// Leaving uid 0 drops the capability raw sockets need, and clearing the supplementary groups
// leaves 65534 as the one group checked against ping_group_range.
const char* const kUnprivileged = "setpriv --reuid=65534 --regid=65534 --clear-groups";

TEST_F(Namespaces, ChainShowsEachRouterByNameAndReachesTheDestination) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  struct Case {
    const char* name;
    // A range whose low end is above its high end, "1 0", admits no group; "0 2147483647" includes
    // 65534.
    std::string ping_range;  // who may open datagram ICMP sockets
    std::string as;
  };
  // Root with datagram sockets closed uses raw ones; an unprivileged user needs datagram ones.
  for (const Case& c :
       {Case{"raw socket", "1 0", ""}, Case{"datagram socket", "0 2147483647", kUnprivileged}}) {
    SCOPED_TRACE(c.name);
    // The setting belongs to the network namespace, so the machine's own value is untouched. Both
    // cases share one chain, so each sets its range anew.
    ASSERT_TRUE(
        chain.in(chain.src(), "sysctl -qw net.ipv4.ping_group_range='" + c.ping_range + "'"));
    Route r = parse(chain.trace(c.as));
    EXPECT_TRUE(r.reached);
    ASSERT_EQ(r.hops.size(), 3u);
    std::array<const char*, 3> addresses{"10.77.1.2", "10.77.2.2", "10.77.3.2"};
    std::array<const char*, 3> names{"first.router.test", "second.router.test", "far.end.test"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.hops[i].ttl, i + 1);
      EXPECT_EQ(r.hops[i].address, addresses[i]);
      EXPECT_EQ(r.hops[i].name, names[i]);
      EXPECT_EQ(r.hops[i].sent, 3);
      EXPECT_EQ(r.hops[i].received, 3);
      // The times are optional, so their presence is asserted before the comparisons dereference
      // them.
      ASSERT_TRUE(r.hops[i].min_ms && r.hops[i].avg_ms && r.hops[i].max_ms);
      EXPECT_LE(*r.hops[i].min_ms, *r.hops[i].avg_ms);
      EXPECT_LE(*r.hops[i].avg_ms, *r.hops[i].max_ms);
    }
  }
}

// Neither socket for want of privilege: a local cause, said as such (EPERM from the raw socket).
TEST_F(Namespaces, WithoutAnyIcmpSocketTheSocketIsBlamedNotTheNetwork) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(chain.in(chain.src(), "sysctl -qw net.ipv4.ping_group_range='1 0'"));
  // The tool exits with 0 on a tracer error too, so the whole text is compared, down to the
  // newline it prints.
  EXPECT_EQ(chain.trace(kUnprivileged), "error: could not open ICMP (error 1)\n");
}

TEST_F(Namespaces, RouterThatDropsTimeExceededIsASilentHop) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  // The output hook sees only packets the first router itself creates. The second router's
  // time-exceeded messages are forwarded through it, not output by it, so the second hop still
  // answers.
  ASSERT_TRUE(chain.nft(chain.r1(), "output", "icmp type time-exceeded drop"));
  Route r = parse(chain.trace());
  EXPECT_TRUE(r.reached);
  ASSERT_EQ(r.hops.size(), 3u);
  // The silent router keeps its place in the list, so the later hops keep their distances.
  EXPECT_EQ(r.hops[0].address, std::nullopt);
  EXPECT_EQ(r.hops[0].received, 0);
  EXPECT_EQ(r.hops[0].sent, 3);
  EXPECT_EQ(r.hops[1].address, "10.77.2.2");
  EXPECT_EQ(r.hops[2].address, "10.77.3.2");
}

TEST_F(Namespaces, DestinationThatDropsEchoEndsInOneSilentHop) {
  Chain chain;
  ASSERT_TRUE(chain.ok());
  // Echo requests that expire at a router never get to this rule, so the first two hops answer as
  // usual and silence begins at distance 3.
  ASSERT_TRUE(chain.nft(chain.dst(), "input", "icmp type echo-request drop"));
  Route r = parse(chain.trace());
  EXPECT_FALSE(r.reached);
  ASSERT_EQ(r.hops.size(), 3u);  // the two routers, then one of the 28 silent distances
  EXPECT_EQ(r.hops[1].address, "10.77.2.2");
  EXPECT_EQ(r.hops[2].ttl, 3);
  EXPECT_EQ(r.hops[2].address, std::nullopt);
  EXPECT_EQ(r.hops[2].received, 0);
}

}  // namespace
}  // namespace vantrel
