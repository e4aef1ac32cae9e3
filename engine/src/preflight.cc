#include "engine/preflight.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <cstring>

#include <fmt/format.h>

#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace vantrel::engine::preflight {

Addresses system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = fmt::format("{}", port);
  Addresses out;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    asio::ip::tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  freeaddrinfo(found);
  return out;
}

namespace {

class SystemNetwork final : public Network {
 public:
  SystemNetwork(rt::Runtime& runtime, Lookup lookup)
      : runtime_(runtime), lookup_(std::move(lookup)) {}

  rt::Task<std::optional<Addresses>> resolve(std::string host, std::uint16_t port,
                                             rt::Duration limit) override {
    auto [tx, rx] = rt::OneShot<Addresses>::make();
    // getaddrinfo cannot be interrupted, so the wait is bounded instead: the lookup runs in a
    // task of the runtime's own, on its blocking pool, and its answer is dropped when nobody
    // waits any more. Shutdown waits for it like for any blocking call.
    auto find = [lookup = lookup_, host, port] { return lookup(host, port); };
    rt::Runtime& runtime = runtime_;
    runtime_.spawn(
        [&runtime, find = std::move(find), tx = std::move(tx)]() mutable -> rt::Task<void> {
          Addresses found = co_await runtime.run_blocking(find);
          tx.send(std::move(found));
        },
        "name lookup");
    auto got = co_await rt::with_timeout(rx.recv(), limit);
    if (!got || !*got || (*got)->empty()) co_return std::nullopt;
    co_return std::move(**got);
  }

  rt::Task<ConnectResult> connect(Addresses addresses, rt::Duration limit) override {
    auto ex = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<Attempt>(ex);
    auto [tx, rx] = rt::OneShot<Boxed>::make();
    // The connect runs on its own and is aborted by closing its socket: a pending connect does
    // not give way to a cancelled wait, so this is what keeps the time-out and a stop prompt.
    asio::co_spawn(ex, connect_any(attempt, std::move(addresses), std::move(tx)), asio::detached);
    struct AbortOnExit {
      std::shared_ptr<Attempt> a;
      ~AbortOnExit() { a->abort(); }
    } abort_on_exit{attempt};
    auto got = co_await rt::with_timeout(rx.recv(), limit);
    if (!got || !*got) co_return TimedOut{};
    co_return std::move((*got)->result);
  }

 private:
  rt::Runtime& runtime_;
  Lookup lookup_;
  // Boxed: the select operators would flatten a variant result into their own.
  struct Boxed {
    ConnectResult result;
  };
  struct Attempt {
    explicit Attempt(const rt::Executor& ex) : socket(ex) {}
    asio::ip::tcp::socket socket;
    bool abandoned = false;  // touched only on the task's strand
    void abort() {
      abandoned = true;
      std::error_code ec;
      socket.close(ec);
    }
  };

  static rt::Task<void> connect_any(std::shared_ptr<Attempt> a, Addresses addresses,
                                    rt::OneShot<Boxed>::Sender tx) {
    std::error_code last = std::make_error_code(std::errc::host_unreachable);
    for (const auto& ep : addresses) {
      if (a->abandoned) co_return;
      std::error_code ec;
      a->socket.close(ec);
      co_await a->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      if (a->abandoned) co_return;
      if (!ec) {
        a->socket.close(ec);
        tx.send(Boxed{std::monostate{}});
        co_return;
      }
      last = ec;
    }
    tx.send(Boxed{last});
  }
};

}  // namespace

std::shared_ptr<Network> system_network(rt::Runtime& runtime, Lookup lookup) {
  return std::make_shared<SystemNetwork>(runtime, std::move(lookup));
}

rt::Task<std::variant<Addresses, RunFailure>> resolve(Network& net, const std::string& host,
                                                      std::uint16_t port, const Timings& t) {
  auto found = co_await net.resolve(host, port, t.resolve_limit);
  if (!found || found->empty()) co_return RunFailure{failure::DnsFailed{host}};
  co_return std::move(*found);
}

RunFailure connect_failure(const ConnectResult& result, const std::string& host, std::uint16_t port,
                           const Timings& t) {
  // Whole seconds, rounded up so that a short limit never reads as no wait at all.
  const auto waited =
      static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(t.connect_limit).count());
  if (std::holds_alternative<TimedOut>(result)) return RunFailure{failure::Timeout{host, waited}};
  const auto* ec = std::get_if<std::error_code>(&result);
  if (ec != nullptr) {
    // Asio's own error category does not map onto the generic conditions.
    const bool timed_out = *ec == std::errc::timed_out || *ec == asio::error::timed_out;
    const bool refused =
        *ec == std::errc::connection_refused || *ec == asio::error::connection_refused;
    if (timed_out) return RunFailure{failure::Timeout{host, waited}};
    if (refused) return RunFailure{failure::ConnectionRefused{host, port}};
    return RunFailure{failure::Unreachable{host, port, ec->message()}};
  }
  return RunFailure{failure::Unreachable{host, port, "no connection"}};
}

rt::Task<ProbeResult> probe(Network& net, std::optional<double> known_latency_ms, std::string host,
                            std::uint16_t port, Timings t) {
  auto resolved = co_await resolve(net, host, port, t);
  if (auto* f = std::get_if<RunFailure>(&resolved)) co_return ProbeResult{std::move(*f)};
  const Addresses addresses = std::get<Addresses>(std::move(resolved));

  if (known_latency_ms) {
    auto r = co_await net.connect(addresses, t.connect_limit);
    if (!std::holds_alternative<std::monostate>(r))
      co_return ProbeResult{connect_failure(r, host, port, t)};
    co_return ProbeResult{Measured{*known_latency_ms, false}};
  }

  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(std::max(t.connections, 1)));
  for (int i = 0; i < std::max(t.connections, 1); ++i) {
    if (i > 0) co_await rt::sleep_for(t.pause);
    const auto t0 = net.now();
    auto r = co_await net.connect(addresses, t.connect_limit);
    if (std::holds_alternative<std::monostate>(r)) {
      times.push_back(std::chrono::duration<double, std::milli>(net.now() - t0).count());
      continue;
    }
    if (times.empty()) co_return ProbeResult{connect_failure(r, host, port, t)};
    break;  // later failures only shorten the sample
  }
  co_return ProbeResult{Measured{*std::min_element(times.begin(), times.end()), true}};
}

}  // namespace vantrel::engine::preflight
