// The client of the background service against scripted stand-ins on a real socket, and against
// impostors: processes of another user, or of the right user inside a login session.
#include "host-core/pipe_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/scripted_service.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace testing;

constexpr const char* kHello = "{\"version\":1}\n";
constexpr const char* kWelcome = "\"welcome\"\n";
// The snapshot stands at 7, so a subscriber counts events numbered 7 or lower as already known.
const std::string kSnapshot7 =
    R"({"state":"listening","config":null,"lastSeq":7,"active":null,"samples":[],"sessions":[],)"
    R"("restarts":0,"failure":null,"stopReason":null,"epoch":"E","warning":null})";

// The outer "event" names the kind of reply and the inner one is its member holding the host
// event. The line feed is part of the text, so several lines can be joined and sent in one go.
std::string event_line(std::uint64_t seq,
                       const std::string& kind = R"({"listening":{"port":5201}})") {
  return R"({"event":{"event":{"epoch":"E","seq":)" + std::to_string(seq) + R"(,"kind":)" + kind +
         "}}}\n";
}

class PipeClientTest : public ::testing::Test {
 protected:
  // The client gets 2s to connect and expects a service that runs as user 0 outside a login
  // session. The reply bound is a parameter so that a test of silence need not wait the full 5s.
  PipeClient client_for(const std::string& path, rt::Duration reply = 5s) {
    return PipeClient(runtime,
                      PipeClientConfig::make(
                          path, 2s, ServiceIdentity{ServiceIdentity::UserId{"0"}, true}, reply));
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  rt::Runtime runtime;
};

TEST_F(PipeClientTest, AnswersToTheHelloBecomeTheirSentences) {
  struct Case {
    std::vector<Step> script;
    // Only the start of the text is compared, so the position that follows "EOF while parsing"
    // need not be spelled out.
    std::string error;
  };
  // Each script ends the exchange at the hello in another way. In the trailing characters case the
  // first "welcome" with its quotes fills columns 1 to 9 and the space is column 10, so the fault
  // is at column 11.
  const std::vector<Case> cases = {
      {{read_line(), send("{\"versionMismatch\":{\"agent\":7}}\n")},
       "The background service is a different version from this app. Update the app, or "
       "reinstall it."},
      {{read_line(), send("\"ok\"\n")}, "Unexpected reply from the service: Ok"},
      {{read_line()}, "The background service closed the connection."},
      {{read_line(), send("\n")}, "Unreadable reply from the service (EOF while parsing"},
      {{read_line(), send("\"welcome\" \"welcome\"\n")},
       "Unreadable reply from the service (trailing characters at line 1 column 11)."},
      {{read_line(), send("{\"rejected\":{\"message\":\"Go away.\"}}\n")}, "Go away."},
      // Accepts and never answers.
      {{read_line(), wait_closed()}, "The background service is not responding."},
  };
  for (const Case& c : cases) {
    ScriptedService service({c.script});
    // The short reply bound matters for the script that never answers, which would otherwise hold
    // the test for 5s.
    auto client = client_for(service.path(), 300ms);
    auto got = run(client.status());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, HostError::Kind::unavailable);
    EXPECT_TRUE(got.error().text.starts_with(c.error)) << got.error().text;
    // The script must have ended before its lines are read, or the list could still be growing. It
    // holds the hello alone: after a bad answer the client does not send its request.
    ASSERT_EQ(service.finished().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(service.lines(), std::vector<std::string>{kHello});
  }
}

TEST_F(PipeClientTest, RepliesToRequestsMapAsTheServiceMeansThem) {
  HostConfig config{5201, std::nullopt, StopAfter::Manual{}};
  // One script serves one connection. The client connects anew for each call and says hello again
  // before its request, so the six calls below use up the six scripts in order.
  auto hello_then = [](std::string reply) {
    return std::vector<Step>{read_line(), send(kWelcome), read_line(), send(std::move(reply))};
  };
  ScriptedService service({
      hello_then(R"({"status":{"snapshot":)" + kSnapshot7 +
                 R"(,"desired_running":true,"firewall_port":5201}})"
                 "\n"),
      hello_then("{\"error\":{\"kind\":\"alreadyRunning\",\"message\":\"busy\"}}\n"),
      hello_then("{\"error\":{\"kind\":\"alreadyrunning\",\"message\":\"odd kind\"}}\n"),
      hello_then("{\"rejected\":{\"message\":\"\"}}\n"),
      hello_then("\"ok\"\n"),
      hello_then("\"welcome\"\n"),
  });
  auto client = client_for(service.path());
  auto status = run(client.service_status());
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_TRUE(status.value().desired_running);
  EXPECT_EQ(status.value().firewall_port, 5201);
  EXPECT_EQ(status.value().snapshot.last_seq, 7u);
  EXPECT_EQ(run(client.start(config)).error(), HostError::already_running());
  // The kind is compared exactly, so the lower-case spelling is not taken for already_running. It
  // becomes a plain unavailable error that keeps the service's message.
  EXPECT_EQ(run(client.start(config)).error(), HostError::unavailable("odd kind"));
  EXPECT_EQ(run(client.stop()).error(), HostError::unavailable(""));
  EXPECT_TRUE(run(client.stop()).ok());
  // A welcome is right after the hello but wrong as the answer to a request, even though the line
  // itself reads well.
  EXPECT_EQ(run(client.stop()).error(),
            HostError::unavailable("Unexpected reply from the service: Welcome"));
  ASSERT_EQ(service.finished().wait_for(10s), std::future_status::ready);
  const auto lines = service.lines();
  // Six connections with two lines each, a hello and a request. The request of call n, counted
  // from 0, is at index 2n + 1: status at 1, the first start at 3, the first stop at 7.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "\"status\"\n");
  EXPECT_EQ(lines[3],
            R"({"start":{"config":{"port":5201,"bindAddress":null,"stopAfter":"manual"}}})"
            "\n");
  EXPECT_EQ(lines[7], "\"stop\"\n");
}

TEST_F(PipeClientTest, ALineOverTheCapIsUnreadable) {
  // Spaces before a JSON value are allowed, so without the cap this line would read as a welcome.
  // Cut at kMaxReplyLine bytes it is nothing but spaces.
  ScriptedService service({{read_line(), send(std::string(kMaxReplyLine, ' ') + "\"welcome\"\n")}});
  auto got = run(client_for(service.path()).status());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text.starts_with("Unreadable reply from the service ("))
      << got.error().text;
}

TEST_F(PipeClientTest, NoSocketIsNotRespondingOnceTheConnectBoundHasPassed) {
  TempFolder folder;
  // The folder exists but nothing listens in it. The connect bound is kept at 200ms because the
  // client uses it up before it gives the error.
  PipeClient client(runtime, PipeClientConfig::make(folder.path + "/host.sock", 200ms,
                                                    ServiceIdentity{ServiceIdentity::UserId{"0"}}));
  EXPECT_EQ(run(client.status()).error(),
            HostError::unavailable("The background service is not responding."));
}

TEST_F(PipeClientTest, ASubscriptionPassesOnNewerEventsThenResyncsOnce) {
  // With the snapshot at 7, events 5 and 7 are old news, the first 8 passes, the second is no
  // longer newer, and 10 passes although 9 never came. What follows is a reply that is no event
  // and then the end of the script, which gives one Resync numbered 10, the last number passed on.
  ScriptedService service(
      {{read_line(), send(kWelcome), read_line(),
        send(R"({"snapshot":{"snapshot":)" + kSnapshot7 + "}}\n"),
        send(event_line(5) + event_line(7) + event_line(8) + event_line(8) + event_line(10)),
        send(R"({"status":{"snapshot":)" + kSnapshot7 +
             R"(,"desired_running":true}})"
             "\n")}});
  auto client = client_for(service.path());
  auto sub = run(client.subscribe());
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  EXPECT_EQ(sub.value().snapshot.last_seq, 7u);
  auto& events = sub.value().events;
  std::vector<std::uint64_t> seqs;
  for (;;) {
    // The timeout turns a stream that hangs into a failed test. The loop ends at the first result
    // that holds no event, so anything sent after the Resync would show up in seqs.
    auto got = run(rt::with_timeout(events.recv(), 10s));
    ASSERT_TRUE(got);
    if (!std::holds_alternative<HostEvent>(*got)) break;
    const HostEvent& e = std::get<HostEvent>(*got);
    seqs.push_back(e.seq);
    if (std::holds_alternative<HostEventKind::Resync>(e.kind.value)) {
      EXPECT_EQ(e.epoch, "E");
    }
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{8, 10, 10}));  // the last one is the Resync
  EXPECT_EQ(service.lines()[1], "\"subscribe\"\n");
}

TEST_F(PipeClientTest, AResyncFromTheServiceIsPassedOnUnchanged) {
  ScriptedService service({{read_line(), send(kWelcome), read_line(),
                            send(R"({"snapshot":{"snapshot":)" + kSnapshot7 + "}}\n"),
                            send(event_line(8) + event_line(3, "\"resync\"")), wait_closed()}});
  // The client is a temporary that is gone after this statement, yet the events still arrive: a
  // subscription does not need the client object to live on.
  auto sub = run(client_for(service.path()).subscribe());
  ASSERT_TRUE(sub.ok());
  auto first = run(sub.value().events.recv());
  auto second = run(sub.value().events.recv());
  EXPECT_EQ(std::get<HostEvent>(first).seq, 8u);
  // The Resync keeps its own number 3 although 8 has gone before it. The check that drops older
  // events must not apply to it, or the subscriber would never learn that it has to start over.
  EXPECT_EQ(std::get<HostEvent>(second), (HostEvent{"E", 3, HostEventKind::Resync{}}));
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(run(sub.value().events.recv())));
  // The task closed its connection as it ended.
  EXPECT_EQ(service.finished().wait_for(10s), std::future_status::ready);
}

TEST_F(PipeClientTest, DroppingTheReceiverEndsTheSubscriptionAndClosesItsConnection) {
  ScriptedService service(
      {{read_line(), send(kWelcome), read_line(),
        send(R"({"snapshot":{"snapshot":)" + kSnapshot7 + "}}\n"), wait_closed()}});
  {
    // The receiver dies at the end of this block. No event arrives to wake the subscription and
    // the test makes no further block_on call, so the task has to notice the loss by itself. The
    // script finishes only when the client's end is closed.
    auto sub = run(client_for(service.path()).subscribe());
    ASSERT_TRUE(sub.ok());
  }
  EXPECT_EQ(service.finished().wait_for(10s), std::future_status::ready);
}

TEST_F(PipeClientTest, AnAnswerToSubscribeThatIsNoSnapshotFailsIt) {
  // The reply is valid JSON and a known kind, but it carries no snapshot to start from, so the
  // call fails and hands out no receiver.
  ScriptedService service({{read_line(), send(kWelcome), read_line(), send("\"ok\"\n")}});
  auto sub = run(client_for(service.path()).subscribe());
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error(), HostError::unavailable("Unexpected reply from the service: Ok"));
}

// A process that serves the socket and tells, by its exit code, how many bytes it received from
// the one client it accepts.
struct Impostor {
  uid_t uid;
  bool in_login_session;
};

// The parent returns at once with the child's pid and must wait for it. The child never returns
// into the test program: each of its paths ends in _exit, which skips the test framework's own
// shutdown.
pid_t start_impostor(const Impostor& who, const std::string& folder, int ready_fd) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // This has to come before the ids are changed, while the child is still root. The temporary
  // stream is closed at the end of the statement, so the value has reached the kernel by the next
  // step.
  if (who.in_login_session) {
    std::ofstream("/proc/self/loginuid") << 1000;
  }
  // The group goes first, because a process that has given up user 0 may no longer change its
  // groups.
  if (::setresgid(who.uid, who.uid, who.uid) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0)
    ::_exit(200);
  // The socket is made under the impostor's own ids, since the client judges its peer by them. The
  // ready byte is written only after this, so the test cannot connect too early.
  auto listening = rt::listen_unix(folder, "host.sock", 0666);
  if (listening.error != 0) ::_exit(201);
  // The descriptor stays owned by listening. It is switched to blocking mode so that accept4 waits
  // for the client and does not fail at once.
  const int listener = listening.fd.get();
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) & ~O_NONBLOCK);
  (void)!::write(ready_fd, "r", 1);
  rt::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) ::_exit(202);
  // The count is cut to 100 before it becomes the exit code, which has only 8 bits: 256 bytes
  // would otherwise look like 0. The codes 200 to 202 stay free for failed steps.
  std::size_t received = 0;
  char buf[256];
  for (ssize_t n; (n = ::read(client.get(), buf, sizeof buf)) > 0;)
    received += static_cast<std::size_t>(n);
  ::_exit(static_cast<int>(std::min<std::size_t>(received, 100)));
}

TEST_F(PipeClientTest, AnImpostorIsRefusedBeforeAnythingIsWrittenToIt) {
  // Changing ids, writing loginuid and giving the folder away all take root.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // The first has the wrong user. The second is user 0 as expected, and only its login session
  // gives it away.
  for (const Impostor& who : {Impostor{4321, false}, Impostor{0, true}}) {
    SCOPED_TRACE(who.uid);
    TempFolder folder;
    // The impostor creates its socket after dropping root, so it must own the folder.
    ASSERT_EQ(::chown(folder.path.c_str(), who.uid, who.uid), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = start_impostor(who, folder.path, ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    auto got = run(client_for(folder.path + "/host.sock").status());
    EXPECT_EQ(got.error(), HostError::unavailable("The background service could not be verified "
                                                  "(another program holds its socket)."));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    // Codes 1 to 100 would mean that the hello had been sent before the peer was checked, and 200
    // to 202 that the impostor never got a client.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bytes the impostor received";
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

TEST(VerifyServer, NamesWhatCouldNotBeChecked) {
  const rt::PeerCredentials me{::getpid(), ::getuid(), ::getgid()};
  EXPECT_EQ(verify_server({ServiceIdentity::UserId{std::to_string(::getuid())}, true}, me),
            std::nullopt);
  EXPECT_EQ(verify_server({ServiceIdentity::Account{"no-such-account-here"}, false}, me),
            "The background service could not be verified (getpwnam: no account named "
            "no-such-account-here).");
  // The account name is resolved to its id and compared with the peer's user: root is 0, so 0
  // matches and 5 does not.
  EXPECT_EQ(verify_server({ServiceIdentity::Account{"root"}, false}, {1, 0, 0}), std::nullopt);
  EXPECT_EQ(verify_server({ServiceIdentity::Account{"root"}, false}, {1, 5, 5}),
            "The background service could not be verified (another program holds its socket).");
  // A user id must be written in decimal. A malformed one is reported as text, as is an account
  // that cannot be found, and neither counts as a match.
  EXPECT_EQ(verify_server({ServiceIdentity::UserId{"0x1"}, false}, me),
            "The background service could not be verified (not a user id: 0x1).");
}

}  // namespace
}  // namespace vantrel::host
