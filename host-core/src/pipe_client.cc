/*
 * Talks to the background service over a Unix socket, opening a separate connection for each call.
 * connect() retries until the socket accepts, checks through the kernel who is serving it and
 * exchanges a hello; only then is a request written. Plain requests go through exchange(), which
 * reads one reply and closes. subscribe() instead keeps its connection and gives it to a reader
 * task that feeds events to the subscriber. Failures come back as HostError values whose text is a
 * finished sentence.
 */
#include "host-core/pipe_client.h"

#include <pwd.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "linux_texts.h"
#include "pipe_stream.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;

// Wait between connection attempts while the socket is missing or its queue is full.
constexpr auto kRetryPause = 50ms;
constexpr const char* kNotResponding = "The background service is not responding.";
constexpr const char* kLost = "The connection to the background service was lost ({}).";
constexpr const char* kClosed = "The background service closed the connection.";
constexpr const char* kUnreadable = "Unreadable reply from the service ({}).";
constexpr const char* kOtherVersion =
    "The background service is a different version from this app. Update the app, or reinstall "
    "it.";
constexpr const char* kNotVerified = "The background service could not be verified ({}).";
constexpr const char* kUnexpected = "Unexpected reply from the service: {}";
// What /proc/<pid>/loginuid holds for a process that no login session started.
constexpr std::string_view kNoLogin = "4294967295";

// The two helpers below put a system error or a reason into its sentence, so callers pass only the
// changing part.
std::string lost(int err) { return fmt::format(fmt::runtime(kLost), os_error_sentence(err)); }
std::string not_verified(std::string_view why) {
  return fmt::format(fmt::runtime(kNotVerified), why);
}

// Errors that can pass while the service is starting: no socket file or folder yet, a file nobody
// listens on, or a full queue of waiting connections. connect() retries these; any other error
// ends the attempt at once.
bool missing_or_busy(int err) {
  return err == ENOENT || err == ENOTDIR || err == ECONNREFUSED || err == EAGAIN;
}

// The user id the identity names, or the failure text.
std::variant<uid_t, std::string> expected_uid(const ServiceIdentity& identity) {
  if (const auto* id = std::get_if<ServiceIdentity::UserId>(&identity.who)) {
    unsigned long n = 0;
    const auto* end = id->text.data() + id->text.size();
    const auto [p, ec] = std::from_chars(id->text.data(), end, n);
    // The whole text must be one decimal number. "1000" gives 1000; "", "-1" and "12x" fail.
    // 4294967295 is refused too, because as a uid_t it equals -1, which system calls take as "no
    // user".
    if (id->text.empty() || ec != std::errc{} || p != end || n > 0xFFFFFFFEul)
      return fmt::format("not a user id: {}", id->text);
    return static_cast<uid_t>(n);
  }
  const std::string& name = std::get<ServiceIdentity::Account>(identity.who).name;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no suggestion, so a fixed size stands in for it.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  // getpwnam_r reports a failed lookup through its return value and an unknown account through a
  // null result; the two get different texts.
  if (err != 0) return fmt::format("getpwnam: {}", os_error_sentence(err));
  if (found == nullptr) return fmt::format("getpwnam: no account named {}", name);
  return found->pw_uid;
}

// Three outcomes: a parsed response, a failure sentence, or neither when the stream ended cleanly.
// Callers test failure before response.
struct Reply {
  std::optional<PipeResponse> response;  // else `failure`, or the end of the stream
  std::optional<std::string> failure;
};

// Reads one line and parses it. Without a bound it waits as long as the connection lasts, which a
// subscription needs since events may be far apart.
rt::Task<Reply> read_reply(PipeStream& stream, std::optional<rt::Duration> bound) {
  LineRead line;
  if (bound) {
    auto read = stream.read_line(kMaxReplyLine);
    auto got = co_await rt::with_timeout(std::move(read), *bound);
    if (!got) co_return Reply{std::nullopt, kNotResponding};
    line = std::move(*got);
  } else {
    line = co_await stream.read_line(kMaxReplyLine);
  }
  if (line.kind == LineRead::Kind::error) co_return Reply{std::nullopt, lost(line.error)};
  if (line.kind == LineRead::Kind::end) co_return Reply{};
  try {
    // A line longer than kMaxReplyLine arrives here cut to that length and is left to the parser
    // to judge.
    co_return Reply{parse_message_line<PipeResponse>(line.bytes), std::nullopt};
  } catch (const JsonError& e) {
    co_return Reply{std::nullopt, fmt::format(fmt::runtime(kUnreadable), e.what())};
  }
}

// Writes one message and reads its reply; every failure is its sentence.
template <class Message>
rt::Task<HostResult<PipeResponse>> round_trip(PipeStream& stream, const Message& message,
                                              rt::Duration bound) {
  // The bound applies to the write and the read separately, so with 5 s a round trip may take
  // close to 10 s before it gives up.
  auto write = stream.write_all(message_line(message));
  auto written = co_await rt::with_timeout(std::move(write), bound);
  if (!written) co_return HostError::unavailable(kNotResponding);
  if (*written != 0) co_return HostError::unavailable(lost(*written));
  Reply reply = co_await read_reply(stream, bound);
  if (reply.failure) co_return HostError::unavailable(*reply.failure);
  // Neither failure nor response means the service hung up before answering.
  if (!reply.response) co_return HostError::unavailable(kClosed);
  co_return std::move(*reply.response);
}

using Stream = std::unique_ptr<PipeStream>;

// An open, checked and welcomed connection.
rt::Task<HostResult<Stream>> connect(const PipeClientConfig& config) {
  // The deadline is looked at only after a failed attempt, so at least one attempt is made even
  // with a zero timeout. With 120 ms and instant refusals, attempts fall at about 0, 50, 100 and
  // 150 ms, and the last one gives up.
  const auto deadline = rt::Clock::now() + config.connect_timeout;
  rt::UniqueFd fd;
  for (;;) {
    auto attempt = rt::connect_unix_now(config.pipe_name);
    if (attempt.error == 0) {
      fd = std::move(attempt.fd);
      break;
    }
    if (attempt.error == EACCES || attempt.error == EPERM)
      co_return HostError::unavailable(linux_texts::kNotAllowed);
    if (!missing_or_busy(attempt.error)) co_return HostError::unavailable(lost(attempt.error));
    if (rt::Clock::now() >= deadline) co_return HostError::unavailable(kNotResponding);
    co_await rt::sleep_for(kRetryPause);
  }
  // Nothing is written before the peer is known to be the service.
  const auto peer = rt::peer_credentials(fd.get());
  // SO_PEERCRED comes from the kernel, not from the peer's own messages, so the server cannot
  // simply claim another user id.
  if (!peer)
    co_return HostError::unavailable(not_verified("SO_PEERCRED: " + os_error_sentence(errno)));
  if (auto failure = verify_server(config.identity, *peer))
    co_return HostError::unavailable(std::move(*failure));

  auto stream = std::make_unique<PipeStream>(co_await asio::this_coro::executor, std::move(fd));
  // The hello must be the first message; no stream is returned to a caller until the service has
  // answered it with Welcome.
  const PipeHello hello{config.protocol_version};
  auto answer = co_await round_trip(*stream, hello, config.reply_timeout);
  if (!answer) {
    stream->close();
    co_return std::move(answer).error();
  }
  if (std::holds_alternative<PipeResponse::Welcome>(answer.value().value))
    co_return std::move(stream);
  stream->close();
  // A version mismatch gets its own sentence because the user can act on it; other answers go
  // through unexpected_reply().
  if (std::holds_alternative<PipeResponse::VersionMismatch>(answer.value().value))
    co_return HostError::unavailable(kOtherVersion);
  co_return unexpected_reply(answer.value());
}

// The task behind a subscription: passes on each newer event until the connection ends, brings
// anything else, or nobody listens.
rt::Task<void> pipe_event_reader(Stream stream, HostEvents events, std::string epoch,
                                 std::uint64_t last_seq) {
  for (;;) {
    // Waiting on both sides lets the task end when the last listener leaves, even if the service
    // never sends another event.
    auto nobody = events.unsubscribed();
    auto next = read_reply(*stream, std::nullopt);
    auto got = co_await rt::race(std::move(nobody), std::move(next));
    if (got.index() == 0) break;
    Reply& reply = std::get<1>(got);
    const auto* event =
        reply.response ? std::get_if<PipeResponse::Event>(&reply.response->value) : nullptr;
    // A lost connection, an unreadable line and a message that is not an event all end here. The
    // subscriber gets a Resync with the last number passed on, telling it that its view can no
    // longer be continued from this stream.
    if (event == nullptr) {
      events.send(HostEvent{epoch, last_seq, HostEventKind::Resync{}});
      break;
    }
    // Checked before the sequence number, so a Resync is passed on even if its number is not
    // newer.
    if (std::holds_alternative<HostEventKind::Resync>(event->event.kind.value)) {
      events.send(event->event);
      break;
    }
    // The snapshot already contains events up to last_seq. After a snapshot at 12, event 12 is
    // skipped and 13 is passed on.
    if (event->event.seq <= last_seq) continue;
    last_seq = event->event.seq;
    // A result of 0 means no receiver took the event, so the connection is given up.
    if (events.send(event->event) == 0) break;
  }
  stream->close();
}

}  // namespace

// Returns nothing when the peer is accepted, else the full sentence. The user id must match first;
// with system_session_only the process must also have been started outside any login session. The
// proc argument names the folder that is read as /proc.
std::optional<std::string> verify_server(const ServiceIdentity& identity,
                                         const rt::PeerCredentials& peer, const std::string& proc) {
  const auto expected = expected_uid(identity);
  if (const auto* failure = std::get_if<std::string>(&expected)) return not_verified(*failure);
  if (peer.uid != std::get<uid_t>(expected)) return not_verified(linux_texts::kAnotherProgram);
  if (!identity.system_session_only) return std::nullopt;
  // A process inherits the login id of the session it was started from, so a program run by hand
  // under the right account still fails this test.
  std::ifstream file(fmt::format("{}/{}/loginuid", proc, peer.pid));
  std::string login;
  if (!std::getline(file, login)) return not_verified("loginuid: the server's process is gone");
  if (login != kNoLogin) return not_verified(linux_texts::kAnotherProgram);
  return std::nullopt;
}

// Turns a reply the caller had no use for into an error. The service's own message is kept for
// Rejected and Error, except that the kind "alreadyRunning" becomes the matching error value, so
// callers can tell it apart without reading text.
HostError unexpected_reply(const PipeResponse& reply) {
  if (const auto* r = std::get_if<PipeResponse::Rejected>(&reply.value))
    return HostError::unavailable(r->message);
  if (const auto* e = std::get_if<PipeResponse::Error>(&reply.value)) {
    if (e->kind == "alreadyRunning") return HostError::already_running();
    return HostError::unavailable(e->message);
  }
  return HostError::unavailable(fmt::format(fmt::runtime(kUnexpected), debug_description(reply)));
}

// One request on a fresh connection. The connection is closed whether or not the round trip
// worked, and its result is returned unchanged.
rt::Task<HostResult<PipeResponse>> PipeClient::exchange(PipeRequest request) {
  auto stream = co_await connect(config_);
  if (!stream) co_return std::move(stream).error();
  auto reply = co_await round_trip(*stream.value(), request, config_.reply_timeout);
  stream.value()->close();
  co_return reply;
}

// For requests whose only good answer is Ok; a valid reply of another type is an error here.
rt::Task<HostResult<Done>> PipeClient::request_ok(PipeRequest request) {
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (std::holds_alternative<PipeResponse::Ok>(reply.value().value)) co_return Done{};
  co_return unexpected_reply(reply.value());
}

rt::Task<HostResult<Done>> PipeClient::start(HostConfig config) {
  return request_ok(PipeRequest::Start{std::move(config)});
}

rt::Task<HostResult<Done>> PipeClient::stop() { return request_ok(PipeRequest::Stop{}); }

rt::Task<HostResult<ServiceStatus>> PipeClient::service_status() {
  auto reply = co_await exchange(PipeRequest::Status{});
  if (!reply) co_return std::move(reply).error();
  if (auto* s = std::get_if<PipeResponse::Status>(&reply.value().value))
    co_return ServiceStatus{s->desired_running, std::move(s->snapshot), s->firewall_port};
  co_return unexpected_reply(reply.value());
}

// Asks for the full service status and keeps only the snapshot.
rt::Task<HostResult<HostSnapshot>> PipeClient::status() {
  auto status = co_await service_status();
  if (!status) co_return std::move(status).error();
  co_return std::move(status.value().snapshot);
}

rt::Task<HostResult<HostSubscription>> PipeClient::subscribe() {
  auto stream = co_await connect(config_);
  if (!stream) co_return std::move(stream).error();
  // Wrapped as a PipeRequest first, because round_trip() deduces its message type from the
  // argument and would otherwise see a bare Subscribe.
  const PipeRequest request = PipeRequest::Subscribe{};
  auto reply = co_await round_trip(*stream.value(), request, config_.reply_timeout);
  if (!reply) {
    stream.value()->close();
    co_return std::move(reply).error();
  }
  auto* first = std::get_if<PipeResponse::Snapshot>(&reply.value().value);
  if (first == nullptr) {
    stream.value()->close();
    co_return unexpected_reply(reply.value());
  }
  HostEvents events(kPipeEventCapacity);
  // The receiver is made before the reader task starts. Otherwise the reader could find nobody
  // subscribed and end, or send an event that nobody gets.
  HostSubscription subscription{std::move(first->snapshot), events.subscribe()};
  // From here the reader owns the connection and closes it. It starts from the snapshot's epoch
  // and last_seq, so numbering continues where the snapshot stops.
  auto reader = pipe_event_reader(std::move(stream.value()), events, subscription.snapshot.epoch,
                                  subscription.snapshot.last_seq);
  runtime_.spawn(std::move(reader), "service subscription");
  co_return subscription;
}

}  // namespace vantrel::host
