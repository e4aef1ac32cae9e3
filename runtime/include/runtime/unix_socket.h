// Unix stream sockets between our own programs on this computer: a listening socket in a
// private folder, a connection with a bound, and the peer's credentials to check who is calling.
// Here rather than in process/: it speaks to peers rather than starting them, and every program of
// ours links the runtime.
//
// Errors: an operating-system failure comes back as its errno value in the result; nothing is
// thrown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::rt {

// A descriptor that is closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct SocketOutcome {
  UniqueFd fd;    // open when `error` is 0
  int error = 0;  // the errno that kept it from being made
};

// Whether `folder` is a real folder (not a link) of `owner` that nobody else may write to, so that
// nobody else can put a socket of their own in its place.
bool is_private_folder(const std::string& folder, uid_t owner);

// Listens for stream connections at folder/name. The folder must be private to this process's
// user (EPERM otherwise); a socket file left there by an earlier run is replaced; the socket file
// gets `mode` before the first connection can be made. Non-blocking and closed on exec.
SocketOutcome listen_unix(const std::string& folder, std::string_view name, mode_t mode);
// The same, and the socket file also admits `also_user` (read and write, through an access
// list entry) before the first connection can be made: a service's socket that one other
// account may use while the file stays its own. ENOTSUP where the file system keeps no access
// lists.
SocketOutcome listen_unix(const std::string& folder, std::string_view name, mode_t mode,
                          uid_t also_user);

// Connects to the socket at `path`, waiting at most `bound` when its queue is full (EAGAIN then);
// sends on the connection wait at most `bound` too. Blocking and closed on exec.
SocketOutcome connect_unix(const std::string& path, std::chrono::milliseconds bound);
// Connects without waiting at all: EAGAIN when the listener's queue is full, ENOENT or
// ECONNREFUSED when nothing listens, EACCES when the file refuses this user. Non-blocking and
// closed on exec, for callers that wait on the runtime and retry themselves.
SocketOutcome connect_unix_now(const std::string& path);

// Who is at the other end of a connected Unix socket, as the kernel recorded it on connecting.
struct PeerCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace vantrel::rt
