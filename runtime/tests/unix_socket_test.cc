#include "runtime/unix_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "test-support/temp_dir.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;

struct Folder {
  test_support::TempDir dir{"vantrel-socket"};
  std::string path = dir.str();
};

// The connection a child process makes, accepted here: the kernel's record of who made it.
std::optional<PeerCredentials> credentials_of_child(int listener, const std::string& path,
                                                    uid_t as_user, pid_t& child) {
  child = ::fork();
  if (child == 0) {
    if (as_user != ::getuid() && (::setgid(as_user) != 0 || ::setuid(as_user) != 0)) ::_exit(2);
    ::_exit(connect_unix(path, 2s).error == 0 ? 0 : 1);
  }
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return std::nullopt;
  UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  return peer_credentials(accepted.get());
}

TEST(UnixSocket, ListensWithTheModeAndTellsWhoConnected) {
  Folder dir;
  struct Case {
    uid_t user;
    mode_t mode;
  };
  std::vector<Case> cases = {{::getuid(), 0600}};
  if (::getuid() == 0) cases.push_back({65534, 0666});  // as root another user can be tried
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Another user must be able to enter the folder, which stays closed to their writing.
    ASSERT_EQ(::chmod(dir.path.c_str(), c.user == ::getuid() ? 0700 : 0755), 0);
    auto listening = listen_unix(dir.path, "s.sock", c.mode);
    ASSERT_EQ(listening.error, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path + "/s.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);

    pid_t child = -1;
    auto peer = credentials_of_child(listening.fd.get(), dir.path + "/s.sock", c.user, child);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, child);
    EXPECT_EQ(peer->uid, c.user);
    EXPECT_EQ(peer->gid, c.user == ::getuid() ? ::getgid() : c.user);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Anyone who may write to the folder could swap the socket for their own: such a folder, a link
// to a folder, a missing one and a path too long for an address are all refused.
TEST(UnixSocket, RefusesAFolderThatIsNotPrivate) {
  Folder dir;
  const std::string own = dir.path + "/own";
  std::filesystem::create_directory(own);
  ::chmod(own.c_str(), 0700);
  std::filesystem::create_directory_symlink(own, dir.path + "/link");
  const std::string open = dir.path + "/open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);

  EXPECT_EQ(listen_unix(own, "s.sock", 0600).error, 0);
  EXPECT_EQ(listen_unix(dir.path + "/link", "s.sock", 0600).error, EPERM);
  EXPECT_EQ(listen_unix(open, "s.sock", 0600).error, EPERM);
  EXPECT_EQ(listen_unix(dir.path + "/missing", "s.sock", 0600).error, EPERM);
  EXPECT_EQ(listen_unix(own, std::string(200, 'x'), 0600).error, ENAMETOOLONG);
}

// A socket file left by a run that ended is replaced; connecting to a path without a listener
// fails at once, and to a listener whose queue is full within the bound.
TEST(UnixSocket, ReplacesAStaleSocketAndBoundsTheConnect) {
  Folder dir;
  const std::string path = dir.path + "/s.sock";
  {
    auto first = listen_unix(dir.path, "s.sock", 0600);
    ASSERT_EQ(first.error, 0);
  }
  EXPECT_EQ(connect_unix(path, 1s).error, ECONNREFUSED);
  EXPECT_EQ(connect_unix(dir.path + "/none.sock", 1s).error, ENOENT);

  auto listening = listen_unix(dir.path, "s.sock", 0600);
  ASSERT_EQ(listening.error, 0);
  std::vector<UniqueFd> queued;
  int refused = 0;
  for (int i = 0; i < 64 && refused == 0; ++i) {
    auto c = connect_unix(path, 100ms);
    refused = c.error;
    if (!refused) queued.push_back(std::move(c.fd));
  }
  EXPECT_EQ(refused, EAGAIN);
  EXPECT_FALSE(queued.empty());
}

// A service's socket admits its own account and the one user it names; any other user is refused
// by the file itself, before the service hears of them. connect_unix_now never waits.
TEST(UnixSocket, AdmitsTheOneNamedUserBesideItsOwner) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  Folder dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string path = dir.path + "/s.sock";
  auto listening = listen_unix(dir.path, "s.sock", 0600, 54321);
  ASSERT_EQ(listening.error, 0);
  auto connect_as = [&](uid_t user) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(100);
      ::_exit(connect_unix_now(path).error);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(connect_as(54321), 0);
  EXPECT_EQ(connect_as(54322), EACCES);
  EXPECT_EQ(connect_unix_now(dir.path + "/none.sock").error, ENOENT);
}

}  // namespace
}  // namespace vantrel::rt
