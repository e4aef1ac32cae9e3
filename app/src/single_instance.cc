#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/logging.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::single_instance";
constexpr int kWaitMs = 2000;
constexpr std::size_t kMaxHandover = 1 << 20;

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & events);
}

}  // namespace

std::string SingleInstance::runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return d;
  std::string dir = "/tmp/vantrel-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

SingleInstance::SingleInstance(std::string dir, std::string identifier)
    : lock_path_(dir + "/" + identifier + ".lock"),
      socket_path_(dir + "/" + identifier + ".sock") {}

SingleInstance::~SingleInstance() {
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
    log::warn(kTarget, "the single-instance lock could not be opened",
              {{"error", std::strerror(errno)}});
    return Role::failed;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path_.c_str());
    sockaddr_un addr;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || !fill_address(addr, socket_path_) ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      log::warn(kTarget, "the single-instance socket could not be opened",
                {{"error", std::strerror(errno)}});
      if (listen_fd_ >= 0) ::close(listen_fd_);
      listen_fd_ = -1;
    }
    return Role::first;
  }
  ::close(lock_fd_);
  lock_fd_ = -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  if (fd < 0 || !fill_address(addr, socket_path_) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    log::warn(kTarget, "the running copy could not be reached", {{"error", std::strerror(errno)}});
    return Role::second;
  }
  std::string body = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::size_t sent = 0;
  while (sent < body.size() && wait_fd(fd, POLLOUT, kWaitMs)) {
    ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return Role::second;
}

bool SingleInstance::accept_one(const OnSecond& on_second) {
  if (listen_fd_ < 0) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  std::string body;
  char buf[4096];
  while (body.size() < kMaxHandover && wait_fd(fd, POLLIN, kWaitMs)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> args;
  std::string cwd;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto a = j.find("args"); a != j.end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) args.push_back(v.get<std::string>());
    if (auto c = j.find("cwd"); c != j.end() && c->is_string()) cwd = c->get<std::string>();
  }
  on_second(std::move(args), std::move(cwd));
  return true;
}

}  // namespace vantrel::app
