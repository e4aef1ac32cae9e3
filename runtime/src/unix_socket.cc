#include "runtime/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantrel::rt {

namespace {

constexpr int kBacklog = 8;

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

SocketOutcome failed(int error) { return SocketOutcome{UniqueFd(), error}; }

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool is_private_folder(const std::string& folder, uid_t owner) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

SocketOutcome listen_unix(const std::string& folder, std::string_view name, mode_t mode) {
  if (!is_private_folder(folder, ::geteuid())) return failed(EPERM);
  const std::string path = folder + "/" + std::string(name);
  sockaddr_un addr;
  if (!fill_address(addr, path)) return failed(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  ::unlink(path.c_str());
  // Nobody can connect before listen, so the mode is in place before anyone could.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), kBacklog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return failed(error);
  }
  return SocketOutcome{std::move(fd), 0};
}

SocketOutcome connect_unix(const std::string& path, std::chrono::milliseconds bound) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return failed(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(errno);
  // A Unix socket's connect waits for room in the listener's queue under the send time-out.
  // (A zero time-out would mean no bound at all.)
  const auto us =
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(bound).count());
  timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failed(errno);
  }
  return SocketOutcome{std::move(fd), 0};
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace vantrel::rt
