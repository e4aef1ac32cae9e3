// The server directory against the service stand-in, a real history database and real files.
#include "app/servers/server_directory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <fstream>
#include <sstream>
#include <thread>

#include "sqlite.h"
#include "support/log_capture.h"
#include "test-support/http_once.h"
#include "test-support/standin.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"

namespace vantrel::app {
namespace {

using nlohmann::json;

// The id is host plus port, so `a.example` gives `a.example:5201`; a change to the port here has
// to be made in both places. Entries marked `userSupplied` serve in the tests as ones the
// directory must not take from a fetched or stored list.
json server_json(const std::string& host, const std::string& provenance = "fleet") {
  return {{"id", host + ":5201"},
          {"host", host},
          {"port", 5201},
          {"label", host},
          {"provenance", provenance}};
}

// The body calls itself `cache` and carries a time from 2001, so a test that sees `network`
// afterwards knows the directory set the source itself instead of passing on what the body said.
std::string snapshot_body(const std::vector<json>& servers) {
  return json{{"servers", servers}, {"lastUpdatedAt", "2001-01-01T00:00:00Z"}, {"source", "cache"}}
      .dump();
}

// Keeps the list's order, so a comparison with the result checks order as well as membership.
std::vector<std::string> ids(const ServerSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& server : s.servers) out.push_back(server.id);
  return out;
}

// Holds the parts a directory is built from, all of them optional until a test asks for them.
// `start_service()` fills `client_` and `open_store()` fills `store_`; both have to run before the
// directory that should use them is built, because `directory()` passes on whatever is there at
// that moment.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}) {}
  ~DirectoryTest() override { runtime_.shutdown(); }

  // ASSERT_* returns from the function it stands in, which is why this helper has to stay void and
  // hands its result over through `client_`.
  void start_service() {
    auto error = standin_.start_on_free_port();
    ASSERT_EQ(error, "");
    auto client = api::ApiClient::create(standin_.base(), "test", test_support::StandIn::ca_file());
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // The file name matters: the unreadable-store test opens the same `h.db` through a second
  // connection to spoil its rows.
  std::shared_ptr<store::Store> open_store() {
    store_ = std::make_shared<store::Store>(store::Store::open((dir_.path() / "h.db").string()));
    return store_;
  }
  // Without an earlier `open_store()` the store passed here is null, which is how a test gets a
  // directory that has only a file or nothing at all. The version comes back in the User-Agent
  // header that the directory list test looks for.
  std::unique_ptr<ServerDirectory> directory(DirectorySource source,
                                             std::optional<std::filesystem::path> file = {}) {
    return std::make_unique<ServerDirectory>(runtime_, std::move(file), std::move(source), store_,
                                             "0.1.23");
  }
  // Dereferences `client_`, so `start_service()` must have succeeded first.
  std::unique_ptr<ServerDirectory> service_directory() {
    return directory(directory_source::Service{*client_});
  }
  // Blocks the test thread until the load is done. Unforced loads on one directory are answered
  // from memory once it has a list; a forced one asks the source again.
  ServerSnapshot load(ServerDirectory& d, bool force) { return runtime_.block_on(d.load(force)); }
  // The answer must be queued before the load that is meant to receive it.
  void push_servers(json extra) { standin_.push("GET", "/v1/servers", std::move(extra)); }

  rt::Runtime runtime_;
  test_support::TempDir dir_{"vantrel-servers"};
  test_support::StandIn standin_;
  std::optional<api::ApiClient> client_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(DirectoryTest, NothingAnywhereGivesTheBuiltInServersUntilAForcedLoad) {
  auto d = directory(directory_source::NoService{});
  auto first = load(*d, false);
  EXPECT_EQ(first, builtin_servers());
  EXPECT_EQ(first.source, ServerListSource::bundled);
  // The built-in list was never fetched, so it carries no time.
  EXPECT_FALSE(first.last_updated_at);
  ASSERT_EQ(first.servers.size(), 3u);
  EXPECT_EQ(first.servers[0].city, "Dronten");
  EXPECT_EQ(first.servers[1].country, "FR");
  EXPECT_EQ(first.servers[2].label, "London");
  for (const auto& s : first.servers) {
    EXPECT_EQ(s.id, s.host + ":5201");
    EXPECT_EQ(s.provenance, ServerProvenance::public_directory);
  }
  EXPECT_EQ(load(*d, false), first);
}

TEST_F(DirectoryTest, AFreshListIsKeptWithItsTagAndAnsweredFromMemoryAfterwards) {
  // Of the three servers sent, only `a.example` may come through: `b.example` is marked as user
  // supplied and `-bad` begins with a hyphen. The test then follows one directory through a fetch,
  // an answer from memory and a 304.
  start_service();
  open_store();
  push_servers(
      {{"body", snapshot_body({server_json("a.example"), server_json("b.example", "userSupplied"),
                               server_json("-bad")})},
       {"headers", {{"ETag", "\"v1\""}}}});
  auto d = service_directory();
  auto got = load(*d, false);
  EXPECT_EQ(got.source, ServerListSource::network);
  EXPECT_EQ(ids(got), std::vector<std::string>{"a.example:5201"});
  ASSERT_TRUE(got.last_updated_at);
  // One fetch time goes to both places, so what the caller sees and what a later start reads from
  // the store agree to the character.
  EXPECT_EQ(store_->meta_get("servers_fetched_at"), got.last_updated_at);
  auto stored = store_->cached_servers();
  EXPECT_EQ(stored.servers, got.servers);
  // The tag keeps its quotes, since If-None-Match has to repeat it exactly.
  EXPECT_EQ(stored.etag, "\"v1\"");

  EXPECT_EQ(load(*d, false), got);
  // Still one request, so the second load never reached the service.
  EXPECT_EQ(standin_.count("GET", "/v1/servers"), 1);

  // Not modified: the stored list again, confirmed now; rows and tag untouched.
  push_servers({{"status", 304}});
  auto confirmed = load(*d, true);
  EXPECT_EQ(standin_.last("GET", "/v1/servers")["headers"]["If-None-Match"], "\"v1\"");
  EXPECT_EQ(confirmed.source, ServerListSource::network);
  EXPECT_EQ(confirmed.servers, got.servers);
  EXPECT_EQ(store_->cached_servers().etag, "\"v1\"");
  // The two loads run moments apart, so this can hold reliably only while the stored time is finer
  // than whole seconds.
  EXPECT_NE(store_->meta_get("servers_fetched_at"), got.last_updated_at);
}

TEST_F(DirectoryTest, FailedRefreshesFallBackToTheStoredList) {
  start_service();
  open_store();
  // The list, tag and time are all recognisable, so a failed refresh that overwrote one of them
  // would show in the checks below.
  store_->replace_cached_servers({from_json<Server>(server_json("kept.example").dump())},
                                 "\"old\"");
  store_->meta_put("servers_fetched_at", "2020-02-02T00:00:00Z");
  auto d = service_directory();
  // Two outcomes are told apart in the log: `info` for an answer that failed or could not be read,
  // `empty` for one that was read but left no usable server.
  const std::string info = "server list unavailable; using the last good copy";
  const std::string empty = "the server list came back empty; keeping the last good copy";
  struct Case {
    const char* name;
    json canned;
    std::string logged;
  };
  // Each body is wrong in one way. `Network` with a capital is not a known source, text after a
  // complete snapshot spoils it, and 4'194'305 bytes is 4 * 1024 * 1024 + 1. The last is a sound
  // snapshot whose only server is user supplied.
  const std::vector<Case> cases = {
      {"server error", {{"status", 500}, {"body", "{}"}}, info},
      {"not a snapshot", {{"body", R"({"servers":[],"source":"Network"})"}}, info},
      {"trailing text", {{"body", snapshot_body({server_json("x.example")}) + " 1"}}, info},
      {"one byte over the cap",
       {{"body", snapshot_body({server_json("x.example")})}, {"body_size", 4'194'305}},
       info},
      {"nothing usable",
       {{"body", snapshot_body({server_json("u.example", "userSupplied")})}},
       empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a message logged by an earlier one cannot satisfy the check.
    app::testing::LogCapture log;
    push_servers(c.canned);
    // Forced, because an unforced load could be answered from memory and leave the canned answer
    // unused.
    auto got = load(*d, true);
    EXPECT_EQ(got.source, ServerListSource::cache);
    EXPECT_EQ(ids(got), std::vector<std::string>{"kept.example:5201"});
    EXPECT_EQ(got.last_updated_at, "2020-02-02T00:00:00Z");
    EXPECT_TRUE(log.has(c.logged)) << log.text();
  }
  // After five failed refreshes the old tag still belongs to the old list.
  EXPECT_EQ(store_->cached_servers().etag, "\"old\"");

  // Exactly at the cap is still read.
  push_servers({{"body", snapshot_body({server_json("y.example")})}, {"body_size", 4'194'304}});
  EXPECT_EQ(ids(load(*d, true)), std::vector<std::string>{"y.example:5201"});
}

TEST_F(DirectoryTest, TagsTravelOnlyWithAUsableList) {
  start_service();
  open_store();
  // A stored tag whose list is unusable is not sent.
  store_->replace_cached_servers(
      {from_json<Server>(server_json("u.example", "userSupplied").dump())}, "\"t\"");
  auto d = service_directory();
  push_servers(
      {{"body", snapshot_body({server_json("a.example")})}, {"headers", {{"ETag", "caf\u00e9"}}}});
  auto got = load(*d, true);
  // Sending the tag could bring back a 304, which would confirm a list that has no usable server
  // in it.
  EXPECT_FALSE(standin_.last("GET", "/v1/servers")["headers"].contains("If-None-Match"));
  EXPECT_EQ(got.source, ServerListSource::network);
  // A tag that is not visible ASCII is dropped, and the stored one with it.
  EXPECT_FALSE(store_->cached_servers().etag);

  // A 304 with nothing held is an empty answer.
  store_->replace_cached_servers({}, std::nullopt);
  app::testing::LogCapture log;
  push_servers({{"status", 304}});
  // The same directory answered with `a.example` a moment ago, yet that list does not stand in
  // here: a 304 is matched with what the store holds, and the store was just emptied.
  EXPECT_EQ(load(*d, true), builtin_servers());
  EXPECT_TRUE(log.has("the server list came back empty")) << log.text();
}

TEST_F(DirectoryTest, AnUnreadableStoreGivesTheBuiltInListWithoutTheFile) {
  open_store();
  store_->replace_cached_servers({from_json<Server>(server_json("a.example").dump())}, {});
  store_->meta_put("servers_fetched_at", "x");
  // A second connection to the same database file, since the store itself would only write
  // documents it can read back.
  auto conn = store::sql::Connection::open((dir_.path() / "h.db").string());
  conn.exec("UPDATE cached_servers SET doc = 'nope'");
  // The file holds a perfectly good list, so `file.example` in the result would show that a
  // directory with a store had turned to the file. The temporary stream closes at the end of the
  // statement, before the load reads anything.
  std::ofstream(dir_.path() / "servers.json")
      << to_json_pretty(ServerSnapshot{{from_json<Server>(server_json("file.example").dump())},
                                       std::nullopt,
                                       ServerListSource::network});
  auto d = directory(directory_source::NoService{}, dir_.path() / "servers.json");
  EXPECT_EQ(load(*d, false), builtin_servers());
}

TEST_F(DirectoryTest, WithoutAStoreTheListLivesInServersJson) {
  start_service();
  // The `data` folder does not exist yet; the directory has to create it before it can write.
  const auto file = dir_.path() / "data" / "servers.json";
  push_servers({{"body", snapshot_body({server_json("a.example")})}});
  auto fresh = load(*directory(directory_source::Service{*client_}, file), false);
  // Written whole, in the pretty form, no newline at the end.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, to_json_pretty(fresh));
  // A search from the back limited to position 0 matches only at the start, so this checks the
  // prefix.
  EXPECT_EQ(text.rfind("{\n  \"servers\": [\n", 0), 0u) << text;
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // A second directory has nothing in memory and no service, so its list can only come from the
  // file. It reports `cache` although the file was written from a fresh load.
  auto cached = load(*directory(directory_source::NoService{}, file), false);
  EXPECT_EQ(cached.source, ServerListSource::cache);
  EXPECT_EQ(cached.servers, fresh.servers);
  EXPECT_EQ(cached.last_updated_at, fresh.last_updated_at);

  // One flaw is enough to refuse the whole file. The first body, for instance, has a sound server
  // and fails only on the capital in `Network`; the last parses, but port 0 leaves no server to
  // use.
  const std::pair<const char*, const char*> unreadable[] = {
      {"capital source",
       R"({"servers":[{"id":"a:1","host":"a","port":1,"label":"a","provenance":"fleet"}],"source":"Network"})"},
      {"missing source", R"({"servers":[]})"},
      {"repeated key", R"({"servers":[],"servers":[],"source":"cache"})"},
      {"unknown provenance",
       R"({"servers":[{"id":"a:1","host":"a","port":1,"label":"a","provenance":"mine"}],"source":"cache"})"},
      {"only unusable servers",
       R"({"servers":[{"id":"a:1","host":"a","port":0,"label":"a","provenance":"fleet"}],"source":"cache"})"},
  };
  for (const auto& [name, body] : unreadable) {
    SCOPED_TRACE(name);
    std::ofstream(file, std::ios::trunc) << body;
    // Built anew for each body, so no earlier list can answer from memory.
    EXPECT_EQ(load(*directory(directory_source::NoService{}, file), false), builtin_servers());
  }
}

// A temporary name left behind by a crashed or concurrent writer does not stop the next write,
// and a write leaves nothing but the file itself.
TEST_F(DirectoryTest, ServersJsonIsWrittenBesideALeftoverTemporaryAndLeavesNoOther) {
  start_service();
  const auto folder = dir_.path() / "data";
  const auto file = folder / "servers.json";
  // A folder under the temporary name cannot be opened as a file for writing, so the write
  // succeeds only if it picks another name.
  std::filesystem::create_directories(folder / "servers.json.tmp");
  push_servers({{"body", snapshot_body({server_json("a.example")})}});
  auto fresh = load(*directory(directory_source::Service{*client_}, file), false);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, to_json_pretty(fresh));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Folder iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"servers.json", "servers.json.tmp"}));
}

// One canned HTTP answer on a loopback port, for the plain directory lists.
class OneAnswer {
 public:
  // The socket listens before the thread starts, so `url()` can be used as soon as the constructor
  // returns. Only one client is served.
  explicit OneAnswer(std::string response) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = test_support::listen_on_loopback(fd_, 4);
    thread_ = std::thread([this, response = std::move(response)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      request_ = test_support::read_request_head(c);
      (void)!write(c, response.data(), response.size());
      close(c);
    });
  }
  ~OneAnswer() {
    shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a client
    // The join comes before the close, so the thread cannot call accept on a descriptor that is
    // already closed or reused.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/list.json"; }
  // Joining first makes `request_` safe to read from this thread. It also waits for the client, so
  // call it only after something has fetched `url()`; a second call skips the join.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

std::string http_answer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(DirectoryTest, DirectoryListsBecomeServersOfTheirKind) {
  open_store();
  // A tag from an earlier list, which must be gone once the untagged list is stored.
  store_->meta_put("servers_etag", "\"t\"");
  // Three shapes in one list. The object without a port gets 5201, the one without a host is
  // skipped, and the array is read by position, its `9200-9210` becoming port 9200 with `port_max`
  // 9210.
  OneAnswer fleet(http_answer("200 OK",
                              R"([{"host":"192.0.2.10","SITE":"Paris"},{"city":"no host"},)"
                              R"(["192.0.2.11","9200-9210","DE",null,null,"10",null]])"));
  auto got = load(*directory(directory_source::FleetList{fleet.url()}), false);
  EXPECT_NE(fleet.request().find("User-Agent: OrbelenTrafficGenerator/0.1.23\r\n"),
            std::string::npos);
  EXPECT_EQ(got.source, ServerListSource::network);
  ASSERT_EQ(ids(got), (std::vector<std::string>{"192.0.2.10:5201", "192.0.2.11:9200"}));
  EXPECT_EQ(got.servers[0].provenance, ServerProvenance::fleet);
  EXPECT_EQ(got.servers[1].port_max, 9210);
  // Stored without a tag; the fetch time belongs to the service's list only.
  auto stored = store_->cached_servers();
  EXPECT_EQ(stored.servers, got.servers);
  EXPECT_FALSE(stored.etag);
  EXPECT_FALSE(store_->meta_get("servers_fetched_at"));

  app::testing::LogCapture log;
  // The body is a valid empty list, so it is the status that makes this an error.
  OneAnswer missing(http_answer("404 Not Found", "[]"));
  auto fallback = load(*directory(directory_source::PublicList{missing.url()}), false);
  EXPECT_EQ(fallback.source, ServerListSource::cache);
  EXPECT_EQ(fallback.servers, got.servers);
  EXPECT_TRUE(log.has("server directory returned an error")) << log.text();
  EXPECT_TRUE(log.has("404 Not Found")) << log.text();

  // An entry with both `host` and `ip` gives no usable list, so the stored one answers again.
  OneAnswer broken(http_answer("200 OK", R"([{"host":"a","ip":"b"}])"));
  auto again = load(*directory(directory_source::PublicList{broken.url()}), false);
  EXPECT_EQ(again.source, ServerListSource::cache);
}

}  // namespace
}  // namespace vantrel::app
