/*
 * Starts a program detached from the caller and finds bare names on a search path. start_detached
 * forks twice so that the grandchild runs the program, while a pipe brings back the errno of a
 * failed second fork or exec. find_program yields an absolute path, the only form start_detached
 * accepts.
 */
#include "process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exec_child.h"

namespace vantrel::process {

std::optional<int> start_detached(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
  if (program.empty() || program.front() != '/') return ENOENT;
  // Both arrays are built before the fork, since allocating in the child would not be
  // async-signal-safe. They only borrow the strings' storage.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return errno;
  int status[2];
  // A successful exec closes the write end, so the reader gets end of file instead of an errno.
  // Setting the flag atomically keeps a concurrent fork and exec elsewhere from holding that end
  // open.
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    return err;
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(devnull);
    ::close(status[0]);
    ::close(status[1]);
    return err;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here to exec. The intermediate child leaves at once,
    // so the program is adopted by init and never becomes a zombie of ours.
    ::setsid();
    const pid_t pid = ::fork();
    // Covers both the middle process after a good fork and a failed fork (-1), which reports its
    // errno first.
    if (pid != 0) {
      if (pid < 0) {
        int err = errno;
        (void)!::write(status[1], &err, sizeof err);
      }
      ::_exit(0);
    }
    detail::exec_with(program.c_str(), argv.data(), envp.data(), devnull, devnull, devnull);
    int err = errno;
    (void)!::write(status[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(devnull);
  ::close(status[1]);
  int st;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when the program is executed (or both children are gone).
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return err;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) start goes 0, 5, 14, and 14 ends the loop.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view entry = search_path.substr(start, end - start);
    // Skipping empty and relative entries keeps the result independent of the current directory.
    if (!entry.empty() && entry.front() == '/') {
      std::filesystem::path candidate =
          std::filesystem::path(std::string(entry)) / std::string(name);
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vantrel::process
