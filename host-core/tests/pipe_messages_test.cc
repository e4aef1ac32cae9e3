// The service's messages in their one JSON form and the reading rules of a reply line, and the
// line framing both ends share.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host-core/pipe_messages.h"
#include "pipe_stream.h"
#include "runtime/runtime.h"

namespace vantrel::host {
namespace {

using namespace std::string_literals;

// Apart from the epoch these are the values of a default HostSnapshot, so the tests can compare
// what was read with a fresh object whose epoch is set to "e1".
constexpr const char* kSnapshot =
    R"({"state":"stopped","config":null,"lastSeq":0,"active":null,"samples":[],"sessions":[],)"
    R"("restarts":0,"failure":null,"stopReason":null,"epoch":"e1","warning":null})";

// The members are added right after the snapshot, so the text passed in must begin with a comma.
std::string status_with(const std::string& members) {
  return R"({"status":{"snapshot":)"s + kSnapshot + members + "}}\n";
}

TEST(PipeMessages, WritesTheHelloAndTheRequestsAsOneCompactLineEach) {
  // The line feed is the only mark of a message's end, so it belongs to the written text, and
  // nothing before it may contain a raw one.
  EXPECT_EQ(message_line(PipeHello{}), "{\"version\":1}\n");
  EXPECT_EQ(message_line(PipeRequest{PipeRequest::Subscribe{}}), "\"subscribe\"\n");
  EXPECT_EQ(message_line(PipeRequest{PipeRequest::Status{}}), "\"status\"\n");
  EXPECT_EQ(message_line(PipeRequest{PipeRequest::Stop{}}), "\"stop\"\n");
  HostConfig config{5201, "10.0.0.2", StopAfter::Minutes{30}};
  config.bind_address = "line\nbreak";  // escaped: a text never ends a message early
  EXPECT_EQ(
      message_line(PipeRequest{PipeRequest::Start{config}}),
      R"({"start":{"config":{"port":5201,"bindAddress":"line\nbreak","stopAfter":{"minutes":{"minutes":30}}}}})"
      "\n");
  // The service reads back what the client writes.
  EXPECT_EQ(parse_message_line<PipeRequest>(message_line(PipeRequest{PipeRequest::Start{config}})),
            PipeRequest{PipeRequest::Start{config}});
}

TEST(PipeMessages, ReadsRepliesByTheirRules) {
  struct Case {
    std::string line;
    std::optional<PipeResponse> reads;  // none: refused
    // Left empty, any text will do, because an empty string is found in every string. Such a case
    // asks only that the line is refused.
    std::string fault = {};             // part of the reader's text when refused
  };
  HostSnapshot snap;
  snap.epoch = "e1";
  // The numbers sit one past their types: 4294967296 is 2^32 and 65536 is 2^16. In the object form
  // firewall_port may be missing or null, but the array form needs all three elements. Unknown
  // members are skipped in a reply and in its snapshot but refused inside the config, so
  // "desiredRunning" is passed over and the fault named is the missing `desired_running`.
  const std::vector<Case> cases = {
      {"\"welcome\"\n", PipeResponse::Welcome{}},
      {"{\"welcome\":null}\n", PipeResponse::Welcome{}},
      {"\"ok\"\r\n", PipeResponse::Ok{}},
      {"\"ok\"", PipeResponse::Ok{}},  // the last line, ended by the service closing
      {"\"rejected\"\n", std::nullopt, "unit variant"},
      {"\"hello\"\n", std::nullopt,
       "unknown variant `hello`, expected one of `welcome`, `versionMismatch`, `ok`, `rejected`, "
       "`error`, `status`, `snapshot`, `event`"},
      {"{\"versionMismatch\":{\"agent\":2}}\n", PipeResponse::VersionMismatch{2}},
      {"{\"versionMismatch\":{\"agent\":4294967296}}\n", std::nullopt},
      {status_with(R"(,"desired_running":true)"), PipeResponse::Status{snap, true, std::nullopt}},
      {status_with(R"(,"desired_running":true,"firewall_port":null)"),
       PipeResponse::Status{snap, true, std::nullopt}},
      {status_with(R"(,"desired_running":false,"firewall_port":5201)"),
       PipeResponse::Status{snap, false, 5201}},
      {status_with(R"(,"desired_running":true,"firewall_port":65536)"), std::nullopt},
      {status_with(R"(,"desiredRunning":true)"), std::nullopt, "missing field `desired_running`"},
      {"{\"status\":[" + std::string(kSnapshot) + ",true,7]}\n",
       PipeResponse::Status{snap, true, 7}},
      {"{\"status\":[" + std::string(kSnapshot) + ",true]}\n", std::nullopt, "invalid length"},
      {"{\"error\":{\"kind\":\"x\",\"message\":\"m\",\"extra\":1}}\n",
       PipeResponse::Error{"x", "m"}},
      {"{\"error\":{\"message\":\"m\"}}\n", std::nullopt, "missing field `kind`"},
      {"{\"snapshot\":{\"snapshot\":" + std::string(kSnapshot).insert(1, "\"new\":1,") + "}}\n",
       PipeResponse::Snapshot{snap}},
      {"{\"snapshot\":{\"snapshot\":" +
           std::string(kSnapshot).replace(
               std::string(kSnapshot).find("\"config\":null"), 13,
               R"("config":{"port":1,"bindAddress":null,"stopAfter":"manual","x":1})") +
           "}}\n",
       std::nullopt, "unknown field `x`"},
      {"\"ok\" \"ok\"\n", std::nullopt, "trailing characters"},
      {"{\"ok\":null,\"welcome\":null}\n", std::nullopt},
      {"\n", std::nullopt},
      {"  \r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.reads) {
      EXPECT_EQ(parse_message_line<PipeResponse>(c.line), *c.reads);
      continue;
    }
    // Reading without an exception counts as a failure. Only JsonError is caught, so a refusal by
    // any other exception type fails the test too.
    try {
      (void)parse_message_line<PipeResponse>(c.line);
      ADD_FAILURE() << "read";
    } catch (const JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
}

TEST(PipeMessages, DescribesRepliesForDiagnostics) {
  EXPECT_EQ(debug_description(PipeResponse{PipeResponse::Ok{}}), "Ok");
  EXPECT_EQ(debug_description(PipeResponse{PipeResponse::Rejected{"no"}}),
            "Rejected { message: \"no\" }");
  HostSnapshot snap;
  snap.epoch = "e";
  const std::string status =
      debug_description(PipeResponse{PipeResponse::Status{snap, true, std::nullopt}});
  // Only the start and the end are compared, which leaves the members of the snapshot in between
  // free to change. An optional port prints as None or Some(80).
  EXPECT_TRUE(status.starts_with("Status { snapshot: HostSnapshot { state: Stopped, "));
  EXPECT_TRUE(status.ends_with("desired_running: true, firewall_port: None }"));
  EXPECT_TRUE(debug_description(PipeResponse{PipeResponse::Status{snap, false, 80}})
                  .ends_with("firewall_port: Some(80) }"));
}

// Two ends of a real stream socket; bytes written in chunks as a peer would.
class Framing : public ::testing::Test {
 protected:
  Framing() {
    int fds[2];
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Each end has one owner: the stream takes fds[0] and peer takes fds[1], so resetting peer is
    // what the stream sees as the other side closing.
    stream = std::make_unique<PipeStream>(runtime.executor(), rt::UniqueFd(fds[0]));
    peer = rt::UniqueFd(fds[1]);
  }
  void send(const std::string& bytes) {
    // The texts are small enough for the socket's buffer, so this returns before anyone has read
    // them.
    ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  LineRead read(std::size_t cap) { return runtime.block_on(stream->read_line(cap)); }

  // Declared before the stream, so it is destroyed after it: the stream works on this runtime's
  // executor.
  rt::Runtime runtime;
  std::unique_ptr<PipeStream> stream;
  rt::UniqueFd peer;
};

TEST_F(Framing, KeepsBytesAfterALineFeedAndCutsALineAtTheCap) {
  // Two whole lines and the start of a third arrive together. Each read gives out one line, and
  // the rest must be kept, or the third could not be completed by the next send.
  send("\"welcome\"\r\n\"ok\"\n{\"a\"");
  EXPECT_EQ(read(64).bytes, "\"welcome\"\r\n");
  EXPECT_EQ(read(64).bytes, "\"ok\"\n");
  send(":1}\n" + std::string(100, 'x') + "\nlast");
  EXPECT_EQ(read(64).bytes, "{\"a\":1}\n");
  // Of the 100 x's the first 64 come back as a line of the usual kind, without a line feed.
  // Nothing but the missing line feed marks the cut, and it is the parser that refuses the text.
  LineRead cut = read(64);
  EXPECT_EQ(cut.kind, LineRead::Kind::line);
  EXPECT_EQ(cut.bytes, std::string(64, 'x'));
  EXPECT_THROW(parse_message_line<PipeResponse>(cut.bytes), JsonError);
  // The remaining 36 follow as a line of their own, so a cut loses no bytes.
  EXPECT_EQ(read(64).bytes, std::string(36, 'x') + "\n");
  peer.reset();
  // Bytes still held are given out first, and only the read after that reports the end.
  EXPECT_EQ(read(64).bytes, "last");  // ended by the peer closing, without a line feed
  EXPECT_EQ(read(64).kind, LineRead::Kind::end);
}

TEST_F(Framing, WritesWholeLines) {
  // The result is 0 when everything was written, otherwise the errno value.
  EXPECT_EQ(runtime.block_on(stream->write_all(message_line(PipeHello{}))), 0);
  char buf[64];
  const ssize_t n = ::read(peer.get(), buf, sizeof buf);
  // A failed read gives -1, which would become a huge length as a size_t, so it is raised to 0 and
  // the comparison fails cleanly.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "{\"version\":1}\n");
  peer.reset();
  // The peer is gone: a write fails with its error (and no signal ends this program).
  int error = 0;
  // Up to four writes of 65536 bytes are tried and the first error ends the loop, so the test does
  // not depend on which write notices the closed end.
  for (int i = 0; i < 4 && error == 0; ++i)
    error = runtime.block_on(stream->write_all(std::string(1 << 16, 'x')));
  EXPECT_EQ(error, EPIPE);
}

}  // namespace
}  // namespace vantrel::host
