// The update commands against a local HTTPS feed signed by a test CA: the check and its kept
// deadline, the run start's gate, and the verified download and install.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/commands/surface.h"
#include "app/updates/install.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/loopback_engine.h"
#include "test-support/standin.h"
#include "test-support/temp_dir.h"
#include "updates/packages.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

// Every message the core sends on a channel, in order.
struct Recorder : shell::Channel {
  // Guards messages, since send is called from the command's side while the test thread owns the
  // recorder.
  std::mutex mu;
  std::vector<Json> messages;
  bool send(std::string json) override {
    std::lock_guard lock(mu);
    // Stored parsed, so that comparisons do not depend on spacing or key order.
    messages.push_back(Json::parse(json));
    return true;
  }
};

// Joins a local feed, a fresh signing key and a throw-away installed copy, and drives them through
// the registered commands. A test usually serves a manifest, checks, serves the package and
// installs. The restart is only recorded, so the test can look at the replaced folder afterwards.
class UpdateFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.start_on_free_port(), "");
    dir_ = temp_.path();
    fs::create_directories(dir_ / "data");
    // The copy sits alone inside its own prefix folder, which lets a test find leftovers by
    // counting the prefix's entries.
    fs::create_directories(dir_ / "prefix" / "vantrel");
    write(install_folder() / "vantrel", "#!/bin/sh\necho 0.1.23\n");
    // The marker is what makes the folder count as an installed copy; without it an install is
    // refused before the download.
    write(install_folder() / std::string(updates::kInstalledMarker), "0.1.23");

    updates::UpdaterSettings s;
    // The final slash is not doubled in requests: the tests serve the manifest at
    // /updates/stable/latest.json.
    s.feed_base = standin_.base() + "/updates/";
    s.ca_file = test_support::StandIn::ca_file();
    // The same key signs in manifest(), so a package verifies unless a test changes its bytes or
    // its signature.
    s.public_key = key_.public_key_setting();
    s.current_version = "0.1.23";
    s.data_folder = dir_ / "data";
    s.install_folder = install_folder();
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    AppStateParts parts;
    parts.driver = &testing::held_run;
    // Answering with an available engine makes the outcome of start_run depend on the update gate
    // and not on what the machine has installed. The lambda captures nothing, so its coroutine
    // refers to nothing that could be gone when it runs.
    parts.locate_engine = []() -> rt::Task<EngineStatus> {
      EngineStatus e;
      e.available = true;
      e.supports_json_stream = true;
      e.resolved_path = "/bin/true";
      co_return e;
    };
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    ctx_->shared.app->accounts_handle = std::make_shared<testing::SignedOut>();
    ctx_->shared.updates = std::make_shared<Updates>(std::move(s));
    // Called from the install command. Moving the guard into the fixture keeps it held after the
    // callback returns, so the test can ask whether it is still locked.
    ctx_->shell.restart = [this](fs::path program, RouteGate::Guard permit) {
      std::lock_guard lock(mu_);
      restarted_ = program;
      permit_ = std::move(permit);
    };
    register_commands(d_, ctx_);
  }
  // The workers stop here because mu_, restarted_ and permit_ are declared after runtime_ and so
  // are destroyed before it, while the restart callback still refers to them.
  void TearDown() override { runtime_.shutdown(); }

  static void write(const fs::path& p, const std::string& text) {
    // An existing file is replaced, which is how a served package can be changed after it was
    // signed.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path install_folder() const { return dir_ / "prefix" / "vantrel"; }
  std::string installed_program() const {
    std::ifstream in(install_folder() / "vantrel", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Sends one command and blocks until it is answered. The first value tells success from refusal,
  // and the second is the result or the error object; text that does not parse becomes a discarded
  // value instead of an exception.
  std::pair<bool, Json> call(const std::string& name, const Json& args = Json::object(),
                             std::shared_ptr<Recorder> channel = nullptr) {
    testing::Answered a;
    // Whatever the channel argument holds, the resolver hands out the given recorder, so the tests
    // pass just an empty object as onProgress.
    d_.dispatch(name, args, a.reply(), [channel](const Json&) -> ChannelPtr { return channel; });
    auto [ok, text] = a.wait();
    return {ok, Json::parse(text, nullptr, false)};
  }

  // The manifest of a release on the stable channel, with its package served at /pkg.
  Json manifest(const std::string& version, const std::string& package, Json required = nullptr) {
    // Each manifest writes its own numbered file and package_file_ points to the newest, so
    // serve_package sends the package of the manifest made last.
    const fs::path file = dir_ / ("package-" + std::to_string(++packages_));
    write(file, package);
    package_file_ = file.string();
    Json m = {{"version", version},
              {"notes", "Faster."},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", standin_.base() + "/pkg"}, {"signature", key_.sign(package)}}}}}};
    // Without a deadline the key is left out altogether instead of being written as null.
    if (!required.is_null()) m["required"] = std::move(required);
    return m;
  }
  void serve_manifest(const Json& m, const std::string& channel = "stable") {
    standin_.push("GET", "/updates/" + channel + "/latest.json", {{"body", m.dump()}});
  }
  void serve_package(Json extra = Json::object()) {
    extra["body_file"] = package_file_;
    standin_.push("GET", "/pkg", std::move(extra));
  }
  // Drops the success flag, so a failed check shows up as an error object in the comparison.
  Json check() { return call("check_for_update").second; }
  std::pair<bool, Json> start_run() {
    return call("start_run", {{"request", testing::loopback_request_json(5201)}});
  }

  test_support::StandIn standin_;
  testing::SigningKey key_ = testing::SigningKey::make();
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2}};
  // Takes a reference to runtime_, which therefore has to be declared before it.
  Dispatcher d_{runtime_};
  std::shared_ptr<CommandContext> ctx_;
  test_support::TempDir temp_{"vantrel-feed"};
  fs::path dir_;
  std::string package_file_;
  int packages_ = 0;
  std::mutex mu_;
  std::optional<fs::path> restarted_;
  RouteGate::Guard permit_;
};

TEST_F(UpdateFeedTest, ChecksTheChosenChannel) {
  // The feed offers the version already installed, so the check answers null.
  serve_manifest(manifest("0.1.23", "x"));
  EXPECT_EQ(check(), Json());
  EXPECT_EQ(call("set_update_channel", {{"channel", "preview"}}).second,
            Json::parse(R"({"enabled":true,"currentVersion":"0.1.23","channel":"preview"})"));
  // The candidate is newer although it is a pre-release: 0.2.0-rc.1 sorts below 0.2.0 but above
  // 0.1.23.
  serve_manifest(manifest("0.2.0-rc.1", "x"), "preview");
  EXPECT_EQ(check()["version"], "0.2.0-rc.1");
  // The request count shows that the check really went to the preview path.
  EXPECT_EQ(standin_.count("GET", "/updates/preview/latest.json"), 1);
  EXPECT_EQ(call("update_status").second["channel"], "preview");
  auto refused = call("set_update_channel", {{"channel", "nightly"}});
  EXPECT_FALSE(refused.first);
}

TEST_F(UpdateFeedTest, KeepsARequiredDeadlineUntilACheckLiftsIt) {
  auto by = [](const char* t) { return Json{{"minimum_version", "0.2.0"}, {"by", t}}; };
  // The entry binds because the installed 0.1.23 is below the minimum 0.2.0. Its date lies far
  // ahead, so the run below is still allowed.
  serve_manifest(manifest("0.2.0", "x", by("2099-01-01T00:00:00+02:00")));
  EXPECT_EQ(
      check(),
      Json::parse(
          R"({"version":"0.2.0","notes":"Faster.","date":"2026-12-01 10:00:00.0 +00:00:00","requiredBy":"2099-01-01T00:00:00+02:00"})"));
  // The flag lets the held driver finish. It is global to the process, so it is put back at the
  // end for the tests that follow.
  testing::g_release_run = true;
  auto started = start_run();
  EXPECT_TRUE(started.first) << started.second;
  (void)call("stop_run");

  // The same release again with a deadline in the past, which now closes the gate for new runs.
  serve_manifest(manifest("0.2.0", "x", by("2020-01-01T00:00:00Z")));
  EXPECT_EQ(check()["requiredBy"], "2020-01-01T00:00:00Z");
  auto refused = start_run();
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second["kind"], "updateRequired");

  // A failed check keeps the deadline; one that finds nothing newer lifts it.
  standin_.push("GET", "/updates/stable/latest.json", {{"status", 500}, {"body", ""}});
  auto failed = call("check_for_update");
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second["message"],
            "Could not check for updates: the update feed answered 500 Internal Server Error");
  // The refusal comes from the deadline kept by the earlier check, since the failed one brought no
  // manifest.
  EXPECT_EQ(start_run().second["kind"], "updateRequired");
  // A 204 means the feed has nothing newer. That is a successful check, so it may lift the
  // deadline.
  standin_.push("GET", "/updates/stable/latest.json", {{"status", 204}, {"body", ""}});
  EXPECT_EQ(check(), Json());
  EXPECT_TRUE(start_run().first);
  (void)call("stop_run");
  testing::g_release_run = false;

  // An unreadable required entry answers the release without a deadline.
  serve_manifest(manifest("0.2.0", "x", Json{{"minimum_version", "0.2.0"}, {"by", "soon"}}));
  EXPECT_EQ(check()["requiredBy"], Json());
}

TEST_F(UpdateFeedTest, InstallsAVerifiedChunkedPackageAndRestarts) {
  auto recorder = std::make_shared<Recorder>();
  // No check has found a release yet, so there is nothing kept to install.
  auto none = call("install_update", {{"onProgress", Json::object()}}, recorder);
  EXPECT_EQ(none.second["kind"], "noUpdate");

  // Large enough for several pieces, sent chunked, so no total is announced.
  auto package = testing::make_tar(
      {testing::file("vantrel", "#!/bin/sh\necho 0.2.0\n" + std::string(200000, '#'), 0755)});
  serve_manifest(manifest("0.2.0", package));
  ASSERT_EQ(check()["version"], "0.2.0");
  serve_package({{"chunked", true}});
  auto done = call("install_update", {{"onProgress", Json::object()}}, recorder);
  EXPECT_TRUE(done.first) << done.second;
  // There is no wait for the restart: it has to have been called by the time the command answers.
  std::lock_guard lock(mu_);
  ASSERT_EQ(restarted_, install_folder() / "vantrel");
  EXPECT_TRUE(permit_.owns_lock());
  EXPECT_TRUE(installed_program().starts_with("#!/bin/sh\necho 0.2.0\n"));
  std::lock_guard rec(recorder->mu);
  // At least two progress messages and the closing one, which shows the download was reported in
  // pieces.
  ASSERT_GE(recorder->messages.size(), 3u);
  EXPECT_EQ(recorder->messages.back(), Json::parse(R"({"kind":"installing"})"));
  std::uint64_t last = 0;
  // Leaves out the last message, the installing one. Written as i + 1 < size so that an empty list
  // could not wrap around below zero.
  for (std::size_t i = 0; i + 1 < recorder->messages.size(); ++i) {
    const Json& m = recorder->messages[i];
    EXPECT_EQ(m["kind"], "downloading");
    EXPECT_EQ(m["total"], Json());
    // Strictly rising from 0, so neither an empty first piece nor a repeated count would pass.
    EXPECT_GT(m["received"].get<std::uint64_t>(), last);
    last = m["received"].get<std::uint64_t>();
  }
  // The last count covers the whole archive: 512 bytes of header, 200021 of program padded to
  // 200192, and 1024 at the end make 201728.
  EXPECT_EQ(last, package.size());
}

TEST_F(UpdateFeedTest, AnnouncedSizeIsTheTotal) {
  auto package = testing::program_package("0.2.0");
  serve_manifest(manifest("0.2.0", package));
  ASSERT_EQ(check()["version"], "0.2.0");
  serve_package();
  auto recorder = std::make_shared<Recorder>();
  EXPECT_TRUE(call("install_update", {{"onProgress", Json::object()}}, recorder).first);
  std::lock_guard rec(recorder->mu);
  // Sent without chunking, the response announces its length, so already the first message carries
  // the total.
  EXPECT_EQ(recorder->messages.front()["total"], package.size());
}

TEST_F(UpdateFeedTest, NothingUnverifiedIsUnpacked) {
  const std::string before = installed_program();
  // Runs one install that has to fail and checks what each failure must leave alone: the program,
  // the prefix folder and the restart. It returns the message, so a case can also check the
  // reason.
  auto refused = [&](const std::string& why) {
    auto recorder = std::make_shared<Recorder>();
    auto answer = call("install_update", {{"onProgress", Json::object()}}, recorder);
    EXPECT_FALSE(answer.first) << why;
    EXPECT_EQ(answer.second["kind"], "updateFailed") << why;
    EXPECT_TRUE(answer.second["message"].get<std::string>().starts_with(
        "The update could not be installed: "))
        << answer.second;
    EXPECT_EQ(installed_program(), before) << why;
    // Only the installed folder stands in the prefix: nothing was unpacked beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "prefix"), fs::directory_iterator()), 1)
        << why;
    std::lock_guard lock(mu_);
    EXPECT_FALSE(restarted_) << why;
    return answer.second["message"].get<std::string>();
  };

  const std::string package = testing::program_package("0.2.0");
  serve_manifest(manifest("0.2.0", package));
  ASSERT_EQ(check()["version"], "0.2.0");
  // The server sends other bytes than were signed.
  write(package_file_, testing::program_package("6.6.6"));
  // The file was overwritten after manifest() had signed the first bytes. Both packages have the
  // same length, so only the content gives the change away.
  serve_package();
  EXPECT_NE(refused("tampered").find("signature does not match"), std::string::npos);
  // Signed by another key.
  auto other = testing::SigningKey::make();
  // manifest() signs with the fixture's key, so the signature is swapped afterwards. The other key
  // has a random id of its own as well.
  Json m = manifest("0.2.0", package);
  m["platforms"]["linux-x86_64"]["signature"] = other.sign(package);
  serve_manifest(m);
  // The check still succeeds, as the signature matters only once the package is installed.
  ASSERT_EQ(check()["version"], "0.2.0");
  serve_package();
  refused("other key");
  // The kept update stays: after a failed download, the same download starts again.
  standin_.push("GET", "/pkg", {{"status", 404}, {"body", ""}});
  EXPECT_NE(refused("missing").find("404 Not Found"), std::string::npos);
  // A signed archive that tries to leave its folder.
  serve_manifest(manifest("0.2.0", testing::make_tar({testing::file("vantrel", "x", 0755),
                                                      testing::file("../evil", "x")})));
  // This archive is properly signed by the fixture's key, so the refusal has to come from
  // unpacking it.
  ASSERT_EQ(check()["version"], "0.2.0");
  serve_package();
  refused("escape");
  // Where the stray file would land depends on the folder unpacked into, so both levels above the
  // copy are looked at.
  EXPECT_FALSE(fs::exists(dir_ / "evil"));
  EXPECT_FALSE(fs::exists(dir_ / "prefix" / "evil"));
}

TEST_F(UpdateFeedTest, RefusesWhileATestRuns) {
  serve_manifest(manifest("0.2.0", testing::program_package("0.2.0")));
  ASSERT_EQ(check()["version"], "0.2.0");
  // With the flag down the held driver keeps the run active while the install is tried.
  testing::g_release_run = false;
  ASSERT_TRUE(start_run().first);
  auto recorder = std::make_shared<Recorder>();
  auto answer = call("install_update", {{"onProgress", Json::object()}}, recorder);
  EXPECT_EQ(
      answer.second,
      Json::parse(
          R"({"kind":"testRunning","message":"A test is running. Update when it has finished."})"));
  // Refused before the download starts, so no progress was sent.
  EXPECT_TRUE(recorder->messages.empty());
  testing::g_release_run = true;
  (void)call("stop_run");
  testing::g_release_run = false;
}

TEST_F(UpdateFeedTest, ACopyThatWasNotInstalledCannotReplaceItself) {
  fs::remove(install_folder() / std::string(updates::kInstalledMarker));
  serve_manifest(manifest("0.2.0", testing::program_package("0.2.0")));
  ASSERT_EQ(check()["version"], "0.2.0");
  auto answer =
      call("install_update", {{"onProgress", Json::object()}}, std::make_shared<Recorder>());
  EXPECT_EQ(answer.second["kind"], "updateFailed");
  // The missing marker is noticed before anything is fetched: the package was never asked for.
  EXPECT_EQ(standin_.count("GET", "/pkg"), 0);
}

}  // namespace
}  // namespace vantrel::app
