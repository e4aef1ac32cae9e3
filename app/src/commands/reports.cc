// The report commands: saving a run's PDF report where the person chooses, and e-mailing it
// from the reports folder through their mail program.
#include <thread>

#include "app/history/mail.h"
#include "app/history/reports.h"
#include "commands/area_commands.h"
#include "runtime/channel.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/run.h"

namespace vantrel::app {
namespace {

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The shared kind for failures of reading, saving or placing a report.
CommandError export_failed(std::string message) {
  return CommandError::from_message("exportFailed", std::move(message));
}

CommandError not_found() {
  return CommandError::make("notFound", "That result is no longer available.");
}

// The page's list of byte values. A list over the size limit is refused before it is copied.
Bytes read_pdf(const Args& a) {
  const Json* v = a.find("pdf");
  if (!v) a.missing("pdf");
  if (!v->is_array()) a.fail("pdf", "expected a list of byte values");
  // A refusal is thrown here instead of calling fail, so the page gets the exportFailed kind with
  // a readable message.
  if (v->size() > reports::kMaxReportBytes)
    throw ArgRefusal(export_failed("The report is too large to save."));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(v->size());
  for (const Json& b : *v) {
    // 0 to 255 pass. 256 is too large, and -1 or 1.0 is not an unsigned number, so the cast below
    // loses nothing.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      a.fail("pdf", "expected a list of byte values");
    bytes->push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return bytes;
}

// An empty list is accepted at this point; the recipients are judged later by parse_recipients.
std::vector<std::string> read_texts(const Args& a, std::string_view key) {
  const Json* v = a.find(key);
  if (!v) a.missing(key);
  if (!v->is_array()) a.fail(key, "expected a list of texts");
  std::vector<std::string> out;
  for (const Json& t : *v) {
    if (!t.is_string()) a.fail(key, "expected a list of texts");
    out.push_back(t.get<std::string>());
  }
  return out;
}

// The stored run, else the one the run coordinator holds; a failed read counts as not stored.
rt::Task<std::optional<Run>> load_run(ContextPtr ctx, std::string id) {
  const AppState& app = *ctx->shared.app;
  // The handle is tested directly, so having no store is not an error and the lookup moves on to
  // the coordinator.
  if (auto s = app.store_handle) {
    // The exception is caught inside the worker function, so a failed read looks like a run that
    // was not found.
    auto read = [s, id]() -> std::optional<Run> {
      try {
        return s->get_run(id);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    std::optional<Run> stored = co_await ctx->runtime->run_blocking(std::move(read));
    if (stored) co_return stored;
  }
  // Subscribing is used here just to get the snapshot; its event receiver is dropped without being
  // read.
  if (auto held = app.runs->subscribe(id)) co_return std::move(held->snapshot.run);
  co_return std::nullopt;
}

// The person's choice; a dialog that went away without answering counts as closed.
rt::Task<shell::SaveAnswer> ask_where(ContextPtr ctx, std::string suggested_name) {
  // Without a dialog the empty answer is the same as a closed one, which save answers with null.
  if (!ctx->shell.save) co_return shell::SaveAnswer{};
  auto [sender, receiver] = rt::OneShot<shell::SaveAnswer>::make();
  // The callback has to be copyable to fit a general function object, so its copies share one
  // sender.
  auto reply = std::make_shared<decltype(sender)>(std::move(sender));
  ctx->shell.save(SaveDialog{"Save test report", std::move(suggested_name), "PDF report", "*.pdf"},
                  [reply](shell::SaveAnswer answer) { reply->send(std::move(answer)); });
  auto answer = co_await receiver.recv();
  // The received value is empty if the callback was destroyed without being called.
  co_return answer.value_or(shell::SaveAnswer{});
}

rt::Task<Answer> save(ContextPtr ctx, std::string id, Bytes pdf) {
  // The report and the run are checked before the dialog opens, so nobody is asked for a place for
  // something that cannot be saved.
  if (auto bad = reports::check_report_bytes(*pdf)) co_return export_failed(*bad);
  auto run = co_await load_run(ctx, id);
  if (!run) co_return not_found();
  shell::SaveAnswer where = co_await ask_where(ctx, reports::report_file_name(*run));
  if (where.refusal) co_return export_failed(*where.refusal);
  // Closing the dialog is a choice, not a failure, and is answered with null.
  if (!where.path) co_return ok_null();
  std::filesystem::path path = *where.path;
  // Captures the shared pointer, so the report's bytes are not copied and stay alive until the
  // write ends.
  auto write = [path, pdf] { return reports::write_whole(path, *pdf); };
  std::optional<std::string> failed;
  try {
    // There are two ways to fail: write_whole returns a text, or the await throws. Both end in the
    // same variable and message.
    failed = co_await ctx->runtime->run_blocking(std::move(write));
  } catch (const std::exception&) {
    failed = "background task failed";
  }
  if (failed) co_return export_failed("Could not write the file: " + *failed);
  // ok_value replaces path bytes that are not valid UTF-8, so such a file name does not make the
  // answer throw.
  co_return ok_value(Json(path.string()));
}

// One e-mail call's arguments as sent; the recipients, subject and body are parsed or cleaned
// later in email. email_report fills the fields by position, so their order here must match it.
struct EmailRequest {
  std::string id;
  Bytes pdf;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
};

// The reports folder made and the report written into it; the file's path or the failure.
rt::Task<std::variant<std::filesystem::path, CommandError>> keep_for_mail(
    ContextPtr ctx, const std::filesystem::path& documents, std::string name, Bytes pdf) {
  // documents is a reference to a local of email, which stays alive because email awaits this
  // task.
  const std::filesystem::path folder = reports::reports_folder(documents);
  auto make = [folder]() -> std::optional<std::string> {
    // With an error code the call does not throw for file system errors, and a folder that already
    // exists is not an error.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec ? std::optional(ec.message()) : std::nullopt;
  };
  std::optional<std::string> failed;
  try {
    failed = co_await ctx->runtime->run_blocking(std::move(make));
  } catch (const std::exception&) {
    failed = "background task failed";
  }
  if (failed) co_return export_failed("Could not make the reports folder: " + *failed);
  // The folder has to exist before this write, which is why the two blocking jobs are awaited one
  // after the other.
  const std::filesystem::path file = folder / name;
  auto write = [file, pdf] { return reports::write_whole(file, *pdf); };
  try {
    failed = co_await ctx->runtime->run_blocking(std::move(write));
  } catch (const std::exception&) {
    failed = "background task failed";
  }
  if (failed) co_return export_failed("Could not save the report: " + *failed);
  co_return file;
}

// The hand-off may wait on programs and the session bus: a thread of its own, never joined.
rt::Task<std::optional<mail::Result>> hand_off(std::shared_ptr<mail::Handoff> handoff,
                                               mail::Message message) {
  auto [sender, receiver] = rt::OneShot<mail::Result>::make();
  try {
    // The detached thread may outlive this coroutine, so it owns the message and the sender and
    // shares the handoff.
    std::thread([handoff, message = std::move(message), sender = std::move(sender)]() mutable {
      try {
        sender.send(handoff->hand_off(message));
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole program, so it is sent as
        // a text result.
        sender.send(std::string("Could not open your email app: ") + e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
  // Awaiting the result leaves the worker thread free while the mail program is slow.
  co_return co_await receiver.recv();
}

rt::Task<Answer> email(ContextPtr ctx, EmailRequest request) {
  // The bytes, the recipients and the run are checked before the file is written, so a refused
  // request leaves nothing in the reports folder.
  if (auto bad = reports::check_report_bytes(*request.pdf)) co_return export_failed(*bad);
  auto to = reports::parse_recipients(request.to);
  if (auto* bad = std::get_if<std::string>(&to))
    co_return CommandError::from_message("invalidRecipients", *bad);
  auto run = co_await load_run(ctx, request.id);
  if (!run) co_return not_found();
  auto documents = reports::documents_folder();
  if (!documents) co_return export_failed("unknown path");
  auto kept = co_await keep_for_mail(ctx, *documents, reports::report_file_name(*run), request.pdf);
  if (auto* e = std::get_if<CommandError>(&kept)) co_return *e;
  // Copied out because both the message and the final answer need the path.
  const auto file = std::get<std::filesystem::path>(kept);
  mail::Message message{std::get<std::vector<std::string>>(std::move(to)),
                        reports::clean_subject(request.subject), reports::clean_body(request.body),
                        file};
  auto handed = co_await hand_off(ctx->shared.app->mail, std::move(message));
  // Empty if the thread could not be started or ended without sending a result.
  if (!handed)
    co_return CommandError::make("emailFailed", "Could not hand the message to your email app.");
  if (auto* e = std::get_if<std::string>(&*handed))
    co_return CommandError::from_message("emailFailed", *e);
  const bool attached = std::get<mail::Outcome>(*handed) == mail::Outcome::attached;
  // The path is part of both outcomes, so the page can name the file when the person has to attach
  // it by hand.
  co_return ok_value(
      Json{{"outcome", attached ? "attached" : "attachManually"}, {"path", file.string()}});
}

}  // namespace

namespace report_commands {

CommandDef save_report(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    std::string id = a.text("id");
    Bytes pdf = read_pdf(a);
    return [ctx, id, pdf] { return save(ctx, id, pdf); };
  });
}

CommandDef email_report(ContextPtr ctx) {
  return task_command([ctx](const Args& a) {
    // Braced initialisers are evaluated from left to right, so with several bad arguments the
    // first in this order is reported.
    EmailRequest r{a.text("id"), read_pdf(a), read_texts(a, "to"), a.text("subject"),
                   a.text("body")};
    return [ctx, r] { return email(ctx, r); };
  });
}

}  // namespace report_commands
}  // namespace vantrel::app
