#pragma once
// One running copy per user: a lock file and a Unix socket in $XDG_RUNTIME_DIR named after the
// identifier. A second launch hands its arguments and working folder to the first and ends; the
// first reads each handover on a thread of its own, so a stalled second copy never holds up the
// window.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The folder for the instance objects: $XDG_RUNTIME_DIR, else this user's own folder under
  // /tmp; nothing when that folder is not this user's alone.
  static std::optional<std::string> runtime_dir();
  // <base>/vantrel-<uid>, made when missing; nothing unless it is a real folder (not a link) that
  // belongs to uid and that nobody else may enter.
  static std::optional<std::string> private_folder(const std::string& base, uid_t uid);

  SingleInstance(std::string dir, std::string identifier);
  ~SingleInstance();  // stops listening
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Role { first, second, failed };
  // Takes the lock; the first instance opens its socket, a second one hands over its arguments.
  Role acquire(const std::vector<std::string>& args, const std::string& cwd);

  // The first instance: reads handovers on the guard's own thread, each within a bound, and calls
  // on_second there for each. Returns at once; false when there is no socket to listen on.
  bool listen(OnSecond on_second);
  // Ends the listening thread; on_second is not called after this returns.
  void stop();

  const std::string& socket_path() const { return socket_path_; }

 private:
  void serve(const OnSecond& on_second);

  std::string dir_;
  std::string socket_name_;
  std::string lock_path_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the listening thread
  std::thread listener_;
};

}  // namespace vantrel::shell
