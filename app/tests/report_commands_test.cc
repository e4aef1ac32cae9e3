// save_report and email_report through the dispatcher, with a real history database, the
// save dialog answered by the test and the mail hand-off recorded.
#include <gtest/gtest.h>

#include <fstream>

#include "app/commands/surface.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/env.h"
#include "support/loopback_engine.h"
#include "test-support/temp_dir.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunId = "00000000-0000-4000-8000-000000000001";
// Derived from the run stored by the fixture: 2026-03-14T09:26:53Z becomes 20260314-0926 with the
// seconds dropped, and "Frankfurt am Main" becomes lowercase words joined by hyphens.
constexpr const char* kName = "traffic-report-20260314-0926-frankfurt-am-main.pdf";

class RecordedHandoff : public mail::Handoff {
 public:
  mail::Result hand_off(const mail::Message& m) override {
    // Commands may run on a runtime worker, so recording is locked. The tests read messages
    // without the lock, after the command's answer has arrived.
    std::lock_guard lock(mu);
    messages.push_back(m);
    return answer;
  }
  std::mutex mu;
  std::vector<mail::Message> messages;
  // Holds either an outcome or an error string. Tests change it between calls to choose what the
  // next hand-off reports.
  mail::Result answer = mail::Outcome::attached;
};

class ReportCommands : public ::testing::Test {
 protected:
  ReportCommands() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    folder_ = tmp_.path();
    fs::create_directories(folder_ / "db");
    // The reports folder is found through HOME, so pointing it at the temporary folder keeps the
    // tests out of the real Documents folder.
    env_.set("HOME", folder_.string());
    env_.set("XDG_CONFIG_HOME", (folder_ / "cfg").string());
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    // Answers at once, inside the call, with whatever dialog_answer_ holds at that moment, and
    // keeps the request so a test can check that a dialog did or did not open.
    ctx_->shell.save = [this](SaveDialog d, std::function<void(shell::SaveAnswer)> done) {
      dialogs_.push_back(d);
      done(dialog_answer_);
    };
    AppStateParts parts;
    parts.driver = &testing::held_run;
    parts.folder = folder_ / "db";
    parts.store =
        store::open_history((folder_ / "db").string(), [](const std::vector<IntervalSample>& s) {
          return engine::metrics_from_samples(s, std::nullopt);
        });
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    // Replaced after the state is made and before any command is dispatched, so no test opens a
    // real mail app.
    ctx_->shared.app->mail = handoff_;
    register_commands(d_, ctx_);

    vantrel::Run run;
    run.id = kRunId;
    run.started_at = "2026-03-14T09:26:53Z";
    run.finished_at = "2026-03-14T09:27:53Z";
    run.state = RunState::completed;
    run.server.city = "Frankfurt am Main";
    run.command_line = {"traffic-engine"};
    ctx_->shared.app->history->run_started(run);
    ctx_->shared.app->history->run_finished(run);
    // Waits for the writes to reach the database, since the commands look the run up by id and
    // could otherwise miss it.
    EXPECT_TRUE(ctx_->shared.app->history->flush(std::chrono::seconds(5)));
  }
  // The body runs before the members are destroyed, so the runtime stops while the context and the
  // dialog list its tasks may use still exist.
  ~ReportCommands() override { runtime_.shutdown(); }

  std::pair<bool, Json> call(const std::string& name, const Json& args) {
    testing::Answered a;
    EXPECT_TRUE(d_.dispatch(name, args, a.reply(), nullptr)) << name;
    auto [ok, text] = a.wait();
    Json value = Json::parse(text, nullptr, false);
    // Text that is not JSON is returned as a plain string, which lets a test tell an argument
    // error from the kind and message object of a command's own error.
    return {ok, value.is_discarded() ? Json(text) : value};
  }

  static Json pdf(std::string_view text = "%PDF-1.7 report") {
    Json list = Json::array();
    // The page sends bytes as numbers from 0 to 255. Without the cast, a byte above 127 would
    // become negative where char is signed.
    for (char c : text) list.push_back(static_cast<unsigned char>(c));
    return list;
  }

  Json email_args(Json to, std::string subject = "Report", std::string body = "Hello") {
    return {{"id", kRunId},
            {"pdf", pdf()},
            {"to", std::move(to)},
            {"subject", subject},
            {"body", body}};
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static Json error(std::string kind, std::string message) {
    return {{"kind", kind}, {"message", message}};
  }

  fs::path reports_dir() const {
    return folder_ / "Documents" / "Sorvik - Orbelen Bandwidth Generator" / "Reports";
  }

  test_support::TempDir tmp_{"vantrel-report-cmds"};
  fs::path folder_;
  testing::ScopedEnv env_;
  rt::Runtime runtime_;
  Dispatcher d_;
  ContextPtr ctx_;
  std::vector<SaveDialog> dialogs_;
  // Left empty it means the dialog was cancelled, path means a chosen file, and refusal means the
  // choice was turned down.
  shell::SaveAnswer dialog_answer_;
  std::shared_ptr<RecordedHandoff> handoff_ = std::make_shared<RecordedHandoff>();
};

TEST_F(ReportCommands, SaveAsksWhereAndWritesTheReportThere) {
  const fs::path target = folder_ / "chosen.pdf";
  // The temporary stream closes at the end of this statement, so "old" is on disk before the
  // command replaces it.
  std::ofstream(target) << "old";
  dialog_answer_.path = target.string();
  auto [ok, answer] = call("save_report", {{"id", kRunId}, {"pdf", pdf()}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer, target.string());
  EXPECT_EQ(read_file(target), "%PDF-1.7 report");
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].title, "Save test report");
  EXPECT_EQ(dialogs_[0].suggested_name, kName);
  EXPECT_EQ(dialogs_[0].filter_name, "PDF report");
  EXPECT_EQ(dialogs_[0].pattern, "*.pdf");
}

TEST_F(ReportCommands, SaveCancelledOrRefusedOrUnwritable) {
  auto [ok, answer] = call("save_report", {{"id", kRunId}, {"pdf", pdf()}});
  EXPECT_TRUE(ok);
  // Cancelling is a success with a null answer and not an error.
  EXPECT_TRUE(answer.is_null());
  dialog_answer_.refusal = "The chosen location is not a folder on this computer.";
  std::tie(ok, answer) = call("save_report", {{"id", kRunId}, {"pdf", pdf()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, error("exportFailed", *dialog_answer_.refusal));
  // The parent folder does not exist, so the write fails with the system's own message after the
  // dialog has been answered.
  dialog_answer_ = {(folder_ / "missing" / "r.pdf").string(), std::nullopt};
  std::tie(ok, answer) = call("save_report", {{"id", kRunId}, {"pdf", pdf()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, error("exportFailed", "Could not write the file: No such file or directory"));
  // Only db may be in the folder: a failed save must leave neither the target nor a temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 1);  // db: no stray files
}

TEST_F(ReportCommands, ChecksComeBeforeTheLookupAndTheDialog) {
  // A usable path is set so that a dialog opened by mistake would lead to a save and show up
  // below.
  dialog_answer_.path = (folder_ / "x.pdf").string();
  struct Case {
    Json args;
    Json error;
  };
  // The second case has both an unknown id and bad content. Getting "not a PDF" and not notFound
  // proves that the content is checked first, and "%pdf-" shows that the check is case-sensitive.
  for (const Case& c :
       std::vector<Case>{{{{"id", kRunId}, {"pdf", Json::array()}},
                          error("exportFailed", "The report is empty.")},
                         {{{"id", "unknown"}, {"pdf", pdf("%pdf-")}},
                          error("exportFailed", "The report is not a PDF.")},
                         {{{"id", "unknown"}, {"pdf", pdf()}},
                          error("notFound", "That result is no longer available.")}}) {
    auto [ok, answer] = call("save_report", c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, c.error);
  }
  EXPECT_TRUE(dialogs_.empty());
  // A value that is not a byte is the argument's error.
  auto [ok, answer] = call("save_report", {{"id", kRunId}, {"pdf", {37, 300}}});
  EXPECT_FALSE(ok);
  EXPECT_FALSE(answer.is_object()) << answer;
}

// Without a history database, the run the coordinator holds is still found; others are not.
TEST_F(ReportCommands, WithoutAStoreTheCoordinatorsRunCanBeSaved) {
  // The copy keeps the fixture's shell, so dialogs still land in dialogs_, while a new app state
  // without a store replaces the one with the database.
  auto ctx = std::make_shared<CommandContext>(*ctx_);
  AppStateParts parts;
  parts.driver = &testing::held_run;
  ctx->shared.app = make_app_state(runtime_, std::move(parts));
  Dispatcher d(runtime_);
  register_commands(d, ctx);
  // Keeps the run held by the driver, so the coordinator still has it when the report is saved.
  testing::g_release_run = false;
  auto started = ctx->shared.app->runs->start(testing::loopback_request(5201));
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  dialog_answer_.path = (folder_ / "live.pdf").string();
  // kRunId exists in the fixture's database but not in this state, so it must not be found.
  for (std::string id : {std::get<std::string>(started), std::string(kRunId)}) {
    testing::Answered a;
    ASSERT_TRUE(d.dispatch("save_report", {{"id", id}, {"pdf", pdf()}}, a.reply(), nullptr));
    auto [ok, text] = a.wait();
    if (id == kRunId) {
      EXPECT_EQ(Json::parse(text), error("notFound", "That result is no longer available."));
    } else {
      EXPECT_TRUE(ok) << text;
      EXPECT_TRUE(fs::exists(folder_ / "live.pdf"));
    }
  }
  // Lets the held run finish before the local context and dispatcher go away.
  testing::g_release_run = true;
  ASSERT_EQ(dialogs_.size(), 1u);
  // The rest of the name depends on when the run started, so only the prefix is fixed.
  EXPECT_TRUE(dialogs_[0].suggested_name.starts_with("traffic-report-"))
      << dialogs_[0].suggested_name;
}

TEST_F(ReportCommands, EmailSavesIntoTheReportsFolderAndHandsTheMessageOver) {
  auto [ok, answer] = call("email_report", email_args({" ann@x.co", "ANN@x.co", "bob@y.org"},
                                                      "Line\nbreak", std::string(5000, 'b')));
  ASSERT_TRUE(ok) << answer;
  const fs::path file = reports_dir() / kName;
  EXPECT_EQ(answer, (Json{{"outcome", "attached"}, {"path", file.string()}}));
  EXPECT_EQ(read_file(file), "%PDF-1.7 report");
  ASSERT_EQ(handoff_->messages.size(), 1u);
  const auto& m = handoff_->messages[0];
  EXPECT_EQ(m.to, (std::vector<std::string>{"ann@x.co", "bob@y.org"}));
  // The line break is removed without a space in its place, which keeps the subject on one line.
  EXPECT_EQ(m.subject, "Linebreak");
  // A body of 5000 characters is cut to 4000.
  EXPECT_EQ(m.body, std::string(4000, 'b'));
  EXPECT_EQ(m.attachment, file);

  // Again: the same file is replaced, and the fallback's answer and failures come through.
  handoff_->answer = mail::Outcome::attach_manually;
  std::tie(ok, answer) = call("email_report", {{"id", kRunId},
                                               {"pdf", pdf("%PDF-again")},
                                               {"to", {"ann@x.co"}},
                                               {"subject", ""},
                                               {"body", ""}});
  EXPECT_EQ(answer, (Json{{"outcome", "attachManually"}, {"path", file.string()}}));
  EXPECT_EQ(read_file(file), "%PDF-again");
  // Still one file after two sends: the same run gives the same name, so the report is replaced
  // and not numbered.
  EXPECT_EQ(std::distance(fs::directory_iterator(reports_dir()), {}), 1);
  handoff_->answer = std::string("Could not open your email app: No such file or directory");
  std::tie(ok, answer) = call("email_report", email_args({"ann@x.co"}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer,
            error("emailFailed", "Could not open your email app: No such file or directory"));
  // A failed hand-off does not take the saved report away.
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ReportCommands, EmailRefusalsWriteNothing) {
  struct Case {
    Json args;
    Json error;
  };
  Json bad_pdf = email_args({"ann@x.co"});
  // The bytes are there but do not begin with "%PDF-", so this is a wrong format and not an empty
  // report.
  bad_pdf["pdf"] = pdf("PDF-%");
  Json unknown = email_args({"ann@x.co"});
  unknown["id"] = "unknown";
  for (const Case& c :
       std::vector<Case>{{bad_pdf, error("exportFailed", "The report is not a PDF.")},
                         {email_args(Json::array()),
                          error("invalidRecipients", "Add at least one email address.")},
                         {email_args({"-oX=a@b.co"}),
                          error("invalidRecipients", "\"-oX=a@b.co\" is not an email address.")},
                         {unknown, error("notFound", "That result is no longer available.")}}) {
    auto [ok, answer] = call("email_report", c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, c.error);
  }
  // All four refusals come before the reports folder is made, so not even its parent exists.
  EXPECT_FALSE(fs::exists(folder_ / "Documents"));
  EXPECT_TRUE(handoff_->messages.empty());
  // A reports folder that cannot be made.
  std::ofstream(folder_ / "Documents") << "a file";
  // Documents is now a regular file, so no folder can be made beneath it, and the command fails
  // before the mail hand-off.
  auto [ok, answer] = call("email_report", email_args({"ann@x.co"}));
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer["kind"], "exportFailed");
  // Only the prefix is compared, because the rest is the reason for the failure and can vary.
  EXPECT_TRUE(
      answer["message"].get<std::string>().starts_with("Could not make the reports folder: "))
      << answer;
}

}  // namespace
}  // namespace vantrel::app
