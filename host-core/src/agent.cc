#include "host-core/agent.h"

#include <sys/resource.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "host-core/pipe_messages.h"
#include "host-core/supervisor.h"
#include "host-core/validate.h"
#include "linux_texts.h"
#include "pipe_stream.h"
#include "runtime/files.h"
#include "runtime/log_line.h"
#include "runtime/unix_socket.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kLogTarget = "vantrel_lib::host_agent";
constexpr const char* kDesiredFile = "desired.json";
// A hello, a request and each reply to one must pass within this.
constexpr auto kRequestBound = 10s;
// Our own client writes its hello as soon as it is connected: a connection that stays silent
// longer only holds a descriptor.
constexpr auto kHelloStartBound = 2s;
// Connections one user may hold open at once; the app needs a handful.
constexpr std::size_t kMostConnectionsPerUser = 32;
// Counted for a peer whose credentials cannot be read.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);
constexpr const char* kUnreadableHello = "The hello could not be read ({}).";
constexpr const char* kUnreadableRequest = "The request could not be read ({}).";

void log_warn(std::string_view message, std::initializer_list<rt::LogField> fields = {}) {
  rt::log_event(spdlog::level::warn, kLogTarget, message, fields);
}
void log_info(std::string_view message, std::initializer_list<rt::LogField> fields = {}) {
  rt::log_event(spdlog::level::info, kLogTarget, message, fields);
}

// The connections each user holds open, so that one user's many connections (silent ones
// included) never take the descriptors that every other client needs.
class ConnectionCount {
 public:
  // Held while its connection is served; gives the place back when it goes.
  class Place {
   public:
    Place(ConnectionCount& count, uid_t uid) : count_(&count), uid_(uid) {}
    Place(Place&& o) noexcept : count_(std::exchange(o.count_, nullptr)), uid_(o.uid_) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (count_) count_->give_back(uid_);
    }

   private:
    ConnectionCount* count_;
    uid_t uid_;
  };

  // None when the user already holds the most; the first refusal of a run of them is logged.
  std::optional<Place> take(uid_t uid) {
    std::lock_guard lock(mu_);
    User& user = users_[uid];
    if (user.open < kMostConnectionsPerUser) {
      ++user.open;
      return Place(*this, uid);
    }
    if (!user.told)
      log_warn("a user holds too many connections; more are closed at once",
               {{"uid", std::to_string(uid)}});
    user.told = true;
    return std::nullopt;
  }

 private:
  struct User {
    std::size_t open = 0;
    bool told = false;
  };
  void give_back(uid_t uid) {
    std::lock_guard lock(mu_);
    auto it = users_.find(uid);
    if (it != users_.end() && --it->second.open == 0) users_.erase(it);
  }

  std::mutex mu_;  // over users_, held for one count
  std::map<uid_t, User> users_;
};

struct Service {
  Service(rt::Runtime& rt, AgentSettings s) : runtime(rt), settings(std::move(s)) {
    SupervisorConfig config = default_supervisor_config();
    // Every engine gets the time limit from the supervisor, so no engine option is needed
    // for it, whichever engine version is installed.
    config.test_limit = std::chrono::seconds(validate::kServiceMaxTestSeconds);
    supervisor = std::make_shared<Supervisor>(
        runtime, settings.engine, config,
        [](const HostConfig& c) { return validate::service_launch_args(c, false); });
  }

  DesiredState desired() {
    std::lock_guard lock(mu);
    return desired_;
  }
  void set_desired(DesiredState next) {
    std::lock_guard lock(mu);
    desired_ = std::move(next);
    if (!save_desired(settings.state_dir, desired_))
      log_warn("the desired state could not be kept", {{"folder", settings.state_dir}});
  }
  // The server ended by itself (its minutes ran out): nothing is to be resumed.
  void server_stopped_by_itself() {
    DesiredState d = desired();
    if (!d.running) return;
    d.running = false;
    set_desired(std::move(d));
  }

  rt::Runtime& runtime;
  AgentSettings settings;
  std::shared_ptr<Supervisor> supervisor;
  ConnectionCount connections;

 private:
  std::mutex mu;  // over desired_, held for one read or one write and its save
  DesiredState desired_;
};

rt::Task<bool> reply(PipeStream& stream, const PipeResponse& response) {
  std::string line = message_line(response);
  auto write = stream.write_all(std::move(line));
  auto written = co_await rt::with_timeout(std::move(write), kRequestBound);
  co_return written&&* written == 0;
}

rt::Task<void> answer_start(Service& svc, PipeStream& stream, HostConfig config) {
  if (auto problem = validate::check_always_on(config)) {
    const PipeResponse refusal = PipeResponse::Rejected{std::string(problem_text(*problem))};
    co_await reply(stream, refusal);
    co_return;
  }
  auto started = co_await svc.supervisor->start(config);
  if (!started) {
    const HostError& e = started.error();
    if (e.kind == HostError::Kind::already_running) {
      const PipeResponse busy =
          PipeResponse::Error{"alreadyRunning", std::string(kAlreadyRunningText)};
      co_await reply(stream, busy);
    } else {
      const PipeResponse refusal = PipeResponse::Rejected{e.display_text()};
      co_await reply(stream, refusal);
    }
    co_return;
  }
  svc.set_desired(DesiredState{true, std::move(config)});
  const PipeResponse ok = PipeResponse::Ok{};
  co_await reply(stream, ok);
}

rt::Task<void> answer_stop(Service& svc, PipeStream& stream) {
  DesiredState d = svc.desired();
  d.running = false;
  svc.set_desired(std::move(d));
  co_await svc.supervisor->stop();
  const PipeResponse ok = PipeResponse::Ok{};
  co_await reply(stream, ok);
}

rt::Task<void> answer_status(Service& svc, PipeStream& stream) {
  const PipeResponse status = PipeResponse::Status{svc.supervisor->status(), svc.desired().running,
                                                   svc.settings.firewall_port};
  co_await reply(stream, status);
}

// The snapshot, then every later event, until the client goes; a lag ends it with one Resync.
rt::Task<void> answer_subscribe(Service& svc, PipeStream& stream) {
  HostSubscription sub = svc.supervisor->subscribe();
  const std::string epoch = sub.snapshot.epoch;
  std::uint64_t last_seq = sub.snapshot.last_seq;
  const PipeResponse first = PipeResponse::Snapshot{std::move(sub.snapshot)};
  const bool sent = co_await reply(stream, first);
  if (!sent) co_return;
  for (;;) {
    auto next = sub.events.recv();
    auto gone = stream.wait_closed();
    auto got = co_await rt::race(std::move(next), std::move(gone));
    if (got.index() == 1) co_return;
    auto& result = std::get<0>(got);
    if (std::holds_alternative<rt::Closed>(result)) co_return;
    HostEvent event = std::holds_alternative<rt::Lagged>(result)
                          ? HostEvent{epoch, last_seq, HostEventKind::Resync{}}
                          : std::get<HostEvent>(std::move(result));
    const bool resync = std::holds_alternative<HostEventKind::Resync>(event.kind.value);
    last_seq = event.seq;
    const PipeResponse message = PipeResponse::Event{std::move(event)};
    std::string line = message_line(message);
    const int error = co_await stream.write_all(std::move(line));
    if (error != 0 || resync) co_return;
  }
}

rt::Task<void> answer(Service& svc, PipeStream& stream, PipeRequest request) {
  if (auto* start = std::get_if<PipeRequest::Start>(&request.value)) {
    co_await answer_start(svc, stream, std::move(start->config));
  } else if (std::holds_alternative<PipeRequest::Stop>(request.value)) {
    co_await answer_stop(svc, stream);
  } else if (std::holds_alternative<PipeRequest::Status>(request.value)) {
    co_await answer_status(svc, stream);
  } else {
    co_await answer_subscribe(svc, stream);
  }
}

// One bounded line, parsed as T; none (after a Rejected naming the fault) when it fails.
template <class T>
rt::Task<std::optional<T>> read_message(PipeStream& stream, const char* unreadable) {
  auto read = stream.read_line(kMaxRequestLine);
  auto line = co_await rt::with_timeout(std::move(read), kRequestBound);
  if (!line || line->kind != LineRead::Kind::line) co_return std::nullopt;
  std::string fault;
  try {
    co_return parse_message_line<T>(line->bytes);
  } catch (const JsonError& e) {
    fault = e.what();
  }
  const PipeResponse refusal = PipeResponse::Rejected{fmt::format(fmt::runtime(unreadable), fault)};
  co_await reply(stream, refusal);
  co_return std::nullopt;
}

// The hello, then one request. (Replies are named before they are awaited: g++ 12 mishandles
// temporaries and awaits inside conditions of coroutines.)
rt::Task<void> converse(Service& svc, PipeStream& stream, bool allowed) {
  auto first_byte = stream.wait_readable();
  const bool begun = co_await rt::with_timeout(std::move(first_byte), kHelloStartBound);
  if (!begun) co_return;
  std::optional<PipeHello> hello = co_await read_message<PipeHello>(stream, kUnreadableHello);
  if (!hello) co_return;
  if (!allowed) {
    const PipeResponse refusal = PipeResponse::Rejected{linux_texts::kNotAllowed};
    co_await reply(stream, refusal);
    co_return;
  }
  if (hello->version != kPipeProtocolVersion) {
    const PipeResponse mismatch = PipeResponse::VersionMismatch{kPipeProtocolVersion};
    co_await reply(stream, mismatch);
    co_return;
  }
  const PipeResponse welcome = PipeResponse::Welcome{};
  const bool welcomed = co_await reply(stream, welcome);
  if (!welcomed) co_return;
  std::optional<PipeRequest> request =
      co_await read_message<PipeRequest>(stream, kUnreadableRequest);
  if (!request) co_return;
  co_await answer(svc, stream, std::move(*request));
}

rt::Task<void> serve_connection(std::shared_ptr<Service> svc, Socket socket) {
  const auto peer = rt::peer_credentials(socket.native_handle());
  const auto place = svc->connections.take(peer ? peer->uid : kUnknownUser);
  if (!place) {
    std::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  const bool allowed = peer && (peer->uid == svc->settings.owner_uid || peer->uid == 0);
  if (!allowed) {
    const std::string uid = peer ? std::to_string(peer->uid) : std::string("unknown");
    log_warn("a client of another user is refused", {{"uid", uid}});
  }
  PipeStream stream(std::move(socket));
  co_await converse(*svc, stream, allowed);
  stream.close();
}

rt::Task<void> accept_clients(std::shared_ptr<Service> svc,
                              asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    std::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: the clients that hold them finish first.
      log_warn("accepting a client failed", {{"error", ec.message()}});
      co_await rt::sleep_for(100ms);
      continue;
    }
    svc->runtime.spawn(serve_connection(svc, std::move(socket)), "service client");
  }
}

// Keeps the desired state in step with a server that stops by itself.
rt::Task<void> follow_server(std::shared_ptr<Service> svc, HostEvents::Receiver events) {
  for (;;) {
    auto got = co_await events.recv();
    if (std::holds_alternative<rt::Closed>(got)) co_return;
    if (std::holds_alternative<rt::Lagged>(got)) {
      const HostSnapshot now = svc->supervisor->status();
      if (now.state == HostState::stopped && now.stop_reason &&
          *now.stop_reason != StopReason::user_requested)
        svc->server_stopped_by_itself();
      continue;
    }
    const auto* stopped = std::get_if<HostEventKind::Stopped>(&std::get<HostEvent>(got).kind.value);
    if (stopped && stopped->reason != StopReason::user_requested) svc->server_stopped_by_itself();
  }
}

rt::Task<void> resume(std::shared_ptr<Service> svc) {
  DesiredState d = load_desired(svc->settings.state_dir);
  svc->set_desired(d);
  if (!d.running || !d.config) co_return;
  log_info("resuming the hosted server", {{"port", std::to_string(d.config->port)}});
  auto started = co_await svc->supervisor->start(*d.config);
  if (!started)
    log_warn("the kept server could not be resumed", {{"error", started.error().display_text()}});
}

rt::Task<void> serve(std::shared_ptr<Service> svc, rt::UniqueFd listening) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  asio::local::stream_protocol::acceptor acceptor(ex);
  acceptor.assign(asio::local::stream_protocol(), listening.release());
  svc->runtime.spawn(follow_server(svc, svc->supervisor->subscribe().events), "service state");
  co_await resume(svc);
  auto signalled = [&]() -> rt::Task<void> { co_await signals.async_wait(asio::use_awaitable); };
  auto clients = accept_clients(svc, acceptor);
  auto signal = signalled();
  co_await rt::race(std::move(clients), std::move(signal));
  log_info("ending; the hosted server stops and its wish is kept");
  std::error_code ignored;
  acceptor.close(ignored);
  co_await svc->supervisor->stop();
}

// systemd's default soft limit of 1,024 descriptors is a few hundred silent connections away;
// the hard limit is the service's to take.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    log_warn("the descriptor limit could not be raised", {{"error", os_error_sentence(errno)}});
}

}  // namespace

DesiredState load_desired(const std::string& state_dir) {
  // Never read through a link: the file is only ever ours.
  const rt::FileRead read = rt::read_own_file(state_dir + "/" + kDesiredFile);
  if (read.error == ENOENT) return {};
  if (read.error != 0) {
    log_warn("the kept desired state cannot be read and is ignored",
             {{"error", os_error_sentence(read.error)}});
    return {};
  }
  try {
    return from_json<DesiredState>(read.contents);
  } catch (const JsonError& e) {
    log_warn("the kept desired state is unreadable and is ignored", {{"error", e.what()}});
    return {};
  }
}

bool save_desired(const std::string& state_dir, const DesiredState& desired) {
  return rt::replace_file(state_dir + "/" + kDesiredFile, to_json(desired) + "\n", 0600,
                          rt::Umask::ignored) == 0;
}

int run_agent(const AgentSettings& settings) {
  raise_descriptor_limit();
  // What it finds there it starts, so nobody else may have put it there.
  if (!rt::is_private_folder(settings.state_dir, ::geteuid())) {
    log_warn("the service's state folder is not private to it", {{"folder", settings.state_dir}});
    return 1;
  }
  auto listening = rt::listen_unix(settings.socket_dir, kAgentSocketName, 0600, settings.owner_uid);
  if (listening.error != 0) {
    log_warn("the service's socket could not be made",
             {{"folder", settings.socket_dir}, {"error", os_error_sentence(listening.error)}});
    return 1;
  }
  rt::Runtime runtime;
  auto svc = std::make_shared<Service>(runtime, settings);
  runtime.block_on(serve(svc, std::move(listening.fd)));
  runtime.shutdown();
  return 0;
}

}  // namespace vantrel::host
