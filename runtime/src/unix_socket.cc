/*
 * Opens Unix stream sockets for listening and connecting, and reads a peer's credentials.
 * Listening insists on a folder that only its owner can write, then binds, sets the mode, adds an
 * optional access list and listens, in that order. A SocketOutcome carries either an open
 * descriptor or an errno value, and UniqueFd owns the descriptor along the way.
 */
#include "runtime/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vantrel::rt {

namespace {

constexpr int kBacklog = 8;

bool fill_address(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 do not. A shortened path would name a different socket.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

SocketOutcome failed(int error) { return SocketOutcome{UniqueFd(), error}; }

// The kernel's own access-list form (version 2, entries sorted by tag): the owner and one more
// user may read and write, nobody else anything. No library needed for five entries.
int grant_user(const std::string& path, mode_t mode, uid_t user) {
  // Two 16-bit fields and a 32-bit one make 8 bytes without padding, so the array can be copied as
  // it stands: 4 + 5 * 8 = 44 bytes in all.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
  // The owner keeps the mode's own bits: 0600 shifted right by 6 gives 6, read and write.
  const auto owner = static_cast<std::uint16_t>((mode >> 6) & 7);
  const Entry entries[] = {{0x01, owner, kNoId},
                           {0x02, 6, static_cast<std::uint32_t>(user)},
                           {0x04, 0, kNoId},
                           {0x10, 6, kNoId},
                           {0x20, 0, kNoId}};
  char buf[4 + sizeof entries];
  const std::uint32_t version = 2;
  std::memcpy(buf, &version, 4);
  std::memcpy(buf + 4, entries, sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", buf, sizeof buf, 0) == 0 ? 0 : errno;
}

SocketOutcome listen_at(const std::string& folder, std::string_view name, mode_t mode,
                        std::optional<uid_t> also_user) {
  // The steps below go by path, so they reach the same file only while no other ordinary user can
  // rename entries in the folder.
  if (!is_private_folder(folder, ::geteuid())) return failed(EPERM);
  const std::string path = folder + "/" + std::string(name);
  sockaddr_un addr;
  if (!fill_address(addr, path)) return failed(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  ::unlink(path.c_str());
  // Nobody can connect before listen, so the mode is in place before anyone could.
  int error = 0;
  // bind fails with EADDRINUSE if the path exists, hence the unlink first.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    // Saved at once, as the unlink below may overwrite errno.
    error = errno;
  } else if (also_user) {
    // This has to follow chmod: on a file with an access list, chmod rewrites the mask from the
    // group bits, and 0600 would shut the extra user out.
    error = grant_user(path, mode, *also_user);
  }
  if (error == 0 && ::listen(fd.get(), kBacklog) != 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return failed(error);
  }
  return SocketOutcome{std::move(fd), 0};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // On self-assignment, reset() would close the very descriptor being kept.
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
  // lstat does not follow a symlink, so a link to a folder is refused. Mode 0755 passes and 0775
  // does not.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

SocketOutcome listen_unix(const std::string& folder, std::string_view name, mode_t mode) {
  return listen_at(folder, name, mode, std::nullopt);
}

SocketOutcome listen_unix(const std::string& folder, std::string_view name, mode_t mode,
                          uid_t also_user) {
  return listen_at(folder, name, mode, also_user);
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
  // 1500 ms becomes 1 s and 500000 us. The limit stays on the returned descriptor, so later
  // blocking sends are bounded too.
  timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failed(errno);
  }
  return SocketOutcome{std::move(fd), 0};
}

// With a full listener queue this fails at once with EAGAIN instead of waiting. The returned
// descriptor stays non-blocking.
SocketOutcome connect_unix_now(const std::string& path) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return failed(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return failed(errno);
  return SocketOutcome{std::move(fd), 0};
}

// The kernel recorded these when the connection was set up, so the process behind the pid may have
// ended since.
std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace vantrel::rt
