/*
 * Keeps one running copy per folder and identifier, and passes a later copy's arguments to it. An
 * exclusive lock on a file decides the role in acquire: the winner opens a Unix socket, while a
 * loser connects to it and sends one JSON object. listen then starts a thread that polls the
 * socket together with an eventfd, through which stop wakes and joins it. acquire has to come
 * before listen, which refuses to start without a listening descriptor.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "runtime/log_line.h"
#include "runtime/unix_socket.h"

namespace vantrel::shell {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::single_instance";
// A second copy sends its few bytes at once; one that stalls is cut off after this, in all.
constexpr int kWaitMs = 2000;
constexpr std::size_t kMaxHandover = 1 << 20;

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  // A timeout, an interrupted poll and a hang-up without the wanted event all count as not ready.
  return ::poll(&p, 1, ms) == 1 && (p.revents & events);
}

void warn(std::string_view message, int error) {
  rt::log_event(spdlog::level::warn, kTarget, message, {{"error", std::strerror(error)}});
}

// One handover's text, read within kWaitMs from the first byte's wait to the last.
std::string read_handover(int fd) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole read: once 1500 ms are used, the next wait gets at most 500, so
  // a peer trickling bytes cannot hold the listener thread.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  std::string body;
  char buf[4096];
  // The size is tested before each read, so the body can pass the limit by up to 4095 bytes.
  while (body.size() < kMaxHandover) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left.count()))) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the sender closed its end, which is how a handover normally finishes, as no
    // length is sent.
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return body;
}

void hand_over(const std::string& body, const SingleInstance::OnSecond& on_second) {
  std::vector<std::string> args;
  std::string cwd;
  // Exceptions are off: bad JSON gives a discarded value, which is no object, so the callback
  // still runs with empty arguments and folder.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto a = j.find("args"); a != j.end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) args.push_back(v.get<std::string>());
    if (auto c = j.find("cwd"); c != j.end() && c->is_string()) cwd = c->get<std::string>();
  }
  on_second(std::move(args), std::move(cwd));
}

}  // namespace

std::optional<std::string> SingleInstance::private_folder(const std::string& base, uid_t uid) {
  std::string dir = base + "/vantrel-" + std::to_string(uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    warn("the single-instance folder could not be made", errno);
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name fails the directory
  // test. Any group or other bit is refused too: 0755 & 0077 leaves 0055, while 0700 leaves 0.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 0077) != 0) {
    rt::log_event(spdlog::level::warn, kTarget,
                  "the single-instance folder belongs to someone else; running without the guard",
                  {{"path", dir}});
    return std::nullopt;
  }
  return dir;
}

std::optional<std::string> SingleInstance::runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d);
  return private_folder("/tmp", ::getuid());
}

// socket_path_ is built from the member socket_name_, which therefore has to be declared before it
// in the class.
SingleInstance::SingleInstance(std::string dir, std::string identifier)
    : dir_(dir),
      socket_name_(identifier + ".sock"),
      lock_path_(dir + "/" + identifier + ".lock"),
      socket_path_(dir + "/" + socket_name_) {}

SingleInstance::~SingleInstance() {
  // The thread must end before its descriptors close. The socket file goes while the lock is still
  // held, so a new first copy cannot have its own socket removed here.
  stop();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

SingleInstance::Role SingleInstance::acquire(const std::vector<std::string>& args,
                                             const std::string& cwd) {
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    warn("the single-instance lock could not be opened", errno);
    return Role::failed;
  }
  // The kernel drops this lock when the process ends, even by a crash, so a leftover lock file
  // does not block the next start.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    auto listening = rt::listen_unix(dir_, socket_name_, 0600);
    // A socket failure is only logged: this copy still holds the lock and is the first.
    if (listening.error) warn("the single-instance socket could not be opened", listening.error);
    listen_fd_ = listening.fd.release();
    return Role::first;
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
  auto connected = rt::connect_unix(socket_path_, std::chrono::milliseconds(kWaitMs));
  if (connected.error) {
    warn("the running copy could not be reached", connected.error);
    return Role::second;
  }
  const int fd = connected.fd.get();
  // Arguments may hold bytes that are not UTF-8; replacing them keeps dump from throwing.
  std::string body = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t sent = 0;
  while (sent < body.size() && wait_fd(fd, POLLOUT, kWaitMs)) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return Role::second;
}

bool SingleInstance::listen(OnSecond on_second) {
  if (listen_fd_ < 0 || listener_.joinable()) return false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    warn("the single-instance guard could not start listening", errno);
    return false;
  }
  // The callback runs on this thread, not on the caller's.
  listener_ = std::thread([this, on_second = std::move(on_second)] { serve(on_second); });
  return true;
}

void SingleInstance::stop() {
  if (listener_.joinable()) {
    std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0)
      warn("the single-instance guard could not stop", errno);
    listener_.join();
  }
  // Closed only after the join, so the thread never polls a closed or reused descriptor; the -1
  // lets the destructor call stop again.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void SingleInstance::serve(const OnSecond& on_second) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      warn("the single-instance guard stopped listening", errno);
      return;
    }
    // Checked before the socket, so a stop wins over waiting connections.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents) return;  // the socket is gone
      continue;
    }
    rt::UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    // Only this user's own copies hand over their arguments.
    const auto peer = rt::peer_credentials(fd.get());
    if (!peer || peer->uid != ::geteuid()) {
      rt::log_event(spdlog::level::warn, kTarget, "a handover from another user was refused",
                    {{"uid", peer ? std::to_string(peer->uid) : "unknown"}});
      continue;
    }
    std::string body = read_handover(fd.get());
    // The connection is closed first, so a slow callback does not keep the second copy's socket
    // open.
    fd.reset();
    hand_over(body, on_second);
  }
}

}  // namespace vantrel::shell
