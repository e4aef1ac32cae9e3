#pragma once
// One running copy per user: a lock file and a Unix socket in $XDG_RUNTIME_DIR named after the
// identifier. A second launch hands its arguments and working folder to the first and ends.

#include <functional>
#include <string>
#include <vector>

namespace vantrel::app {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The folder that holds the instance objects ($XDG_RUNTIME_DIR, else a per-user temp folder).
  static std::string runtime_dir();

  SingleInstance(std::string dir, std::string identifier);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Role { first, second, failed };
  // Takes the lock; the first instance listens, a second one hands over its arguments.
  Role acquire(const std::vector<std::string>& args, const std::string& cwd);

  // The first instance: read one handover from a connection that is ready (non-blocking,
  // bounded); call on_second with it. Returns false when the socket is gone.
  bool accept_one(const OnSecond& on_second);
  int listen_fd() const { return listen_fd_; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  std::string lock_path_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace vantrel::app
