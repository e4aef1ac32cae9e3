/*
 * Hands a message with an attachment to the user's mail program, and falls back to a mailto: link
 * when that cannot be done. hand_off asks default_mail_client for the handler, which walks the
 * mimeapps lists, finds the desktop file and reads its Exec line. When client_kind recognises the
 * program, client_arguments builds that program's own command line. Otherwise xdg-open gets the
 * link and show_in_file_manager points at the file, first over D-Bus, then by opening its folder.
 * Nothing is cached here: a later hand-off reads the environment and the files again.
 */
#include "app/mail.h"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>

#include "app/reports.h"
#include "process/child.h"
#include "process/detached.h"
#include "runtime/log_line.h"
#include "shell/gtk_shell.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app::mail {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::commands";
constexpr std::string_view kMailtoKey = "x-scheme-handler/mailto";
// Applied separately to connecting and to the ShowItems call, so the two together can take about
// twice this.
constexpr int kBusBoundMs = 3000;

using Path = std::filesystem::path;

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Empty pieces are dropped, so "a::b;" split on ':' gives "a" and "b;", and an empty text gives no
// pieces at all.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    // When no separator is left, `end` is the text's size, so this moves `start` past it and ends
    // the loop.
    start = end + 1;
  }
  return out;
}

// Absolute folders of an XDG list, after the one personal folder.
std::vector<Path> xdg_folders(const char* home_var, const std::string& home_default,
                              const char* dirs_var, const std::string& dirs_default) {
  std::vector<Path> out;
  std::string home = env_or(home_var, home_default);
  // Relative entries are skipped here and in the list below, so the callers get absolute folders
  // only. The personal folder comes first, which lets a user's file win over a system one.
  if (home.starts_with("/")) out.emplace_back(home);
  for (const auto& d : split(env_or(dirs_var, dirs_default), ':'))
    if (d.starts_with("/")) out.emplace_back(d);
  return out;
}

std::string home_folder() { return env_or("HOME", ""); }

std::vector<Path> data_folders() {
  return xdg_folders("XDG_DATA_HOME", home_folder() + "/.local/share", "XDG_DATA_DIRS",
                     "/usr/local/share:/usr/share");
}

// The mimeapps.list files in the order the mime-apps rules read them.
std::vector<Path> mimeapps_files() {
  // Lower-cased desktop names in the order given: "ubuntu:GNOME" makes each folder contribute
  // ubuntu-mimeapps.list, gnome-mimeapps.list and then mimeapps.list.
  std::vector<std::string> desktops;
  for (auto d : split(env_or("XDG_CURRENT_DESKTOP", ""), ':')) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    desktops.push_back(d);
  }
  std::vector<Path> files;
  auto add = [&](const Path& folder) {
    for (const auto& d : desktops) files.push_back(folder / (d + "-mimeapps.list"));
    files.push_back(folder / "mimeapps.list");
  };
  for (const auto& c :
       xdg_folders("XDG_CONFIG_HOME", home_folder() + "/.config", "XDG_CONFIG_DIRS", "/etc/xdg"))
    add(c);
  // Data folders come after all the config folders, and the defaults.list files last.
  // default_mail_client stops at the first usable entry, so changing this order changes which
  // program is picked.
  const auto data = data_folders();
  for (const auto& d : data) add(d / "applications");
  for (const auto& d : data) files.push_back(d / "applications" / "defaults.list");
  return files;
}

// The values of `key` in `group` of a desktop-style key file (the first occurrence).
std::optional<std::string> key_file_value(const Path& file, std::string_view group,
                                          std::string_view key) {
  // A file that does not exist or cannot be opened yields no lines and so reads as having no
  // value; callers need not check for it first.
  std::ifstream in(file);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim_white_space(line);
    if (l.starts_with("[")) {
      // The whole header must match, so a group such as "[Desktop Action new]" ends "[Desktop
      // Entry]" and its own Exec line is not taken.
      inside = l == "[" + std::string(group) + "]";
      continue;
    }
    if (!inside || !l.starts_with(key)) continue;
    std::string_view rest = trim_white_space(l.substr(key.size()));
    // The key matched only as a prefix so far. Looking up "Exec" in "ExecOther=x" leaves
    // "Other=x", which does not begin with "=", so the line is skipped; "Exec = x" passes.
    if (!rest.starts_with("=")) continue;
    return std::string(trim_white_space(rest.substr(1)));
  }
  return std::nullopt;
}

std::optional<Path> desktop_file(const std::string& id) {
  // The id comes from a list file and is joined to a folder below; refusing "/" keeps it a plain
  // file name inside "applications".
  if (id.find('/') != std::string::npos || !id.ends_with(".desktop")) return std::nullopt;
  for (const auto& d : data_folders()) {
    Path f = d / "applications" / id;
    // With an error code, an unreadable folder counts as a miss and the search goes on instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(f, ec)) return f;
  }
  return std::nullopt;
}

std::optional<Path> resolve_program(const std::string& word) {
  // An absolute path must name a regular file; any other word, even one with a slash further in,
  // goes to the PATH search.
  if (word.starts_with("/")) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(word, ec)) return Path(word);
    return std::nullopt;
  }
  return process::find_program(word, env_or("PATH", ""));
}

// Nothing is returned only for a hidden entry. A missing Exec line or a program that is not found
// still gives a client, with `kind` empty, so the search stops at the user's choice and hand_off
// goes on to the mailto: link.
std::optional<MailClient> client_from(const std::string& id, const Path& file) {
  if (key_file_value(file, "Desktop Entry", "Hidden") == "true") return std::nullopt;
  MailClient client{id, {}, std::nullopt};
  if (auto exec = key_file_value(file, "Desktop Entry", "Exec")) {
    // Only the first word matters. For "thunderbird %u" it is "thunderbird"; for "env A=1
    // thunderbird" it is "env", which has no known kind.
    auto words = exec_words(*exec);
    if (!words.empty()) {
      if (auto program = resolve_program(words.front())) {
        client.program = *program;
        client.kind = client_kind(*program);
      }
    }
  }
  return client;
}

// "file://" and the path, every byte but "/" and the unreserved ones percent-encoded.
std::string file_uri(const Path& path) {
  std::string out = "file://";
  for (const auto& part : split(path.string(), '/')) out += "/" + reports::percent_encode(part);
  return out;
}

std::string thunderbird_compose(const Message& m) {
  std::string to;
  for (const auto& a : m.to) to += (to.empty() ? "" : ",") + a;
  // Unquoted values are URI-decoded once by the compose window; the attachment list is split on
  // commas after that, so its URI is encoded once more.
  return "to=" + reports::percent_encode(to) + ",subject=" + reports::percent_encode(m.subject) +
         ",body=" + reports::percent_encode(m.body) +
         ",attachment=" + reports::percent_encode(file_uri(m.attachment));
}

// Shared between session_bus and its completion callback. It lives on session_bus's stack, so that
// function must not return before `done` is set.
struct BusCall {
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  bool done = false;
};

// A private connection to the session bus, bounded; none without a bus.
GDBusConnection* session_bus() {
  std::string address = env_or("DBUS_SESSION_BUS_ADDRESS", "");
  if (address.empty()) {
    // Without an explicit address, the bus socket in the runtime folder is used if it exists.
    std::string runtime = env_or("XDG_RUNTIME_DIR", "");
    std::error_code ec;
    if (runtime.empty() || !std::filesystem::exists(runtime + "/bus", ec)) return nullptr;
    address = "unix:path=" + runtime + "/bus";
  }
  BusCall call;
  call.context = g_main_context_new();
  // GIO delivers an async result to the context that was the thread's default when the call began.
  // Pushing a private one before the call lets the loop below dispatch the callback without
  // running the application's other sources.
  g_main_context_push_thread_default(call.context);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      +[](GObject*, GAsyncResult* result, gpointer p) {
        auto* c = static_cast<BusCall*>(p);
        GError* error = nullptr;
        // Finishing is needed on failure and cancellation too; the connection is then null, which
        // is what session_bus returns.
        c->connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (error) g_error_free(error);
        c->done = true;
      },
      &call);
  // The timer does not end the wait itself. It cancels the connection attempt, whose callback then
  // sets `done`, so the callback has run before `call` goes out of scope.
  GSource* timer = g_timeout_source_new(kBusBoundMs);
  g_source_set_callback(
      timer,
      +[](gpointer p) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(p));
        return G_SOURCE_REMOVE;
      },
      cancel, nullptr);
  g_source_attach(timer, call.context);
  while (!call.done) g_main_context_iteration(call.context, TRUE);
  // The timer is destroyed before the cancellable is released, because its callback holds that
  // pointer without a reference.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(call.context);
  g_main_context_unref(call.context);
  return call.connection;
}

// True only when a file manager replied without an error. The connection from session_bus belongs
// to this function, which closes and releases it on both outcomes.
bool show_items(const Path& file) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(file).c_str());
  GError* error = nullptr;
  // The call takes over the newly built parameters, and building them consumes `uris`, so neither
  // is freed here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kBusBoundMs, nullptr, &error);
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply != nullptr;
}

// xdg-open with one argument that is never an option; nothing once it started, else errno.
std::optional<int> xdg_open(const std::string& argument) {
  auto program = process::find_program("xdg-open", env_or("PATH", ""));
  if (!program) return ENOENT;
  return process::start_detached(program->string(), {argument}, shell::program_environment());
}

}  // namespace

// Splits an Exec value into words in two passes. Field codes such as %u are not expanded and stay
// as words. An unclosed quote runs to the end of the value.
std::vector<std::string> exec_words(std::string_view exec) {
  // The key file's own escapes first, then the Exec value's quoting.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    char n = exec[++i];
    switch (n) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      default:
        // Other escapes keep their backslash so the second pass can still see them: \" inside
        // quotes must reach it as an escaped quote, not as a closing one.
        value += '\\', value += n;
    }
  }
  std::vector<std::string> words;
  std::string word;
  // `any` records that the word had a quote, so "" gives an empty word while a run of spaces gives
  // none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      word += value[++i];
    } else if (c == '"') {
      // A quote does not end the word: a"b c"d is the single word ab cd.
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  return words;
}

// Compares the exact file name without its folder, so a wrapper or a versioned name such as
// "thunderbird-esr" is not recognised and takes the mailto: path.
std::optional<ClientKind> client_kind(const Path& program) {
  const std::string name = program.filename().string();
  if (name == "thunderbird") return ClientKind::thunderbird;
  if (name == "evolution") return ClientKind::evolution;
  if (name == "claws-mail") return ClientKind::claws_mail;
  if (name == "kmail") return ClientKind::kmail;
  return std::nullopt;
}

std::vector<std::string> client_arguments(ClientKind kind, const Message& m) {
  const std::string path = m.attachment.string();
  switch (kind) {
    case ClientKind::thunderbird:
      return {"-compose", thunderbird_compose(m)};
    case ClientKind::evolution:
      // "&attach=" continues the link's query, so this relies on mailto_link having already begun
      // one.
      return {reports::mailto_link(m.to, m.subject, m.body) +
              "&attach=" + reports::percent_encode(path)};
    case ClientKind::claws_mail:
      return {"--compose", reports::mailto_link(m.to, m.subject, m.body), "--attach", path};
    case ClientKind::kmail: {
      // "--" ends the options, so a recipient that begins with "-" is still read as an address.
      std::vector<std::string> args{"--subject=" + m.subject, "--body=" + m.body,
                                    "--attach=" + path, "--"};
      args.insert(args.end(), m.to.begin(), m.to.end());
      return args;
    }
  }
  return {};
}

// Tries the ids of each list in order and moves on past those with no desktop file or a hidden
// one. A list whose ids all fail does not end the search; the next list is tried.
std::optional<MailClient> default_mail_client() {
  for (const Path& list : mimeapps_files()) {
    auto ids = key_file_value(list, "Default Applications", kMailtoKey);
    if (!ids) continue;
    for (const auto& id : split(*ids, ';')) {
      auto file = desktop_file(id);
      if (!file) continue;
      if (auto client = client_from(id, *file)) return client;
    }
  }
  return std::nullopt;
}

// The fallback opens only the containing folder, without selecting the file. It reports that
// xdg-open started, not that a window appeared.
bool show_in_file_manager(const Path& file) {
  if (show_items(file)) return true;
  return !xdg_open(file.parent_path().string()).has_value();
}

// `attached` means the program was started with the attachment on its command line; whether it
// opened a message is not known. A failed start is logged and falls through to the link.
Result DesktopHandoff::hand_off(const Message& message) {
  auto client = default_mail_client();
  if (client && client->kind) {
    auto failed =
        process::start_detached(client->program.string(), client_arguments(*client->kind, message),
                                shell::program_environment());
    if (!failed) return Outcome::attached;
    rt::log_event(spdlog::level::warn, kTarget, "the mail program could not be started",
                  {{"client", client->desktop_id}, {"error", process::os_error_text(*failed)}});
  }
  rt::log_event(spdlog::level::info, kTarget,
                "no mail program that takes an attachment; opening a mailto: message instead",
                {{"client", client ? client->desktop_id : std::string("none")}});
  // Only this failure reaches the user as an error. Once the link is open, failing to show the
  // file is merely logged, as the user can still attach it by hand.
  if (auto failed = xdg_open(reports::mailto_link(message.to, message.subject, message.body)))
    return "Could not open your email app: " + process::os_error_text(*failed);
  if (!show_in_file_manager(message.attachment))
    rt::log_event(spdlog::level::warn, kTarget, "could not show the saved report",
                  {{"path", message.attachment.string()}});
  return Outcome::attach_manually;
}

}  // namespace vantrel::app::mail
