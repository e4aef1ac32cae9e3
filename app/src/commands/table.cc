// The table of every command the page may call: its name, the function that builds it, the
// arguments it reads and the type of its answer. The front end's command types are generated
// from this table (tools/commands_bindgen.cc).
#include "app/commands/route.h"
#include "commands/area_commands.h"
#include "vantrel-protocol/hosting.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/route.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/status.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::app {
namespace {

// Takes the front end's type text from the protocol codec of T, so a row that uses it follows the
// C++ type when that changes. T needs a Codec with a static ts(). Rows that spell the type as a
// plain string, such as "OptionsCheck" or "UpdateStatus", have no such tie: edit the string by
// hand when the answer's shape changes.
template <class T>
std::string ts() {
  return vantrel::detail::Codec<T>::ts();
}

// Pairs the key with the type text of T and leaves the third field of ArgSpec at its default. T
// can't be deduced from the key, so each row names it, as in arg<std::string>("host").
template <class T>
ArgSpec arg(std::string key) {
  return ArgSpec{std::move(key), ts<T>()};
}

// Says twice that the value may be absent: the type text is that of std::optional<T>, and the
// third field is set to true. Keep the two together. The cursor and limit of list_runs and the
// name of sign_up are declared this way.
template <class T>
ArgSpec nullable_arg(std::string key) {
  return ArgSpec{std::move(key), ts<std::optional<T>>(), true};
}

// T is the type of the messages sent over the channel, not of the argument itself. With HostEvent
// the text is "CommandChannel<", then the codec's text for HostEvent, then ">". The progress
// channel of install_update has a hand-written message type, so its row builds the ArgSpec
// directly.
template <class T>
ArgSpec channel_arg(std::string key) {
  return ArgSpec{std::move(key), "CommandChannel<" + ts<T>() + ">"};
}

// The option forms are the engine's own types; the page declares them beside the records.
ArgSpec option_values_arg(std::string key) { return ArgSpec{std::move(key), "OptionValues"}; }

}  // namespace

// Each row holds the name, the function that makes the command, the arguments and the answer's
// type, in that order. The keys are plain strings that the compiler cannot compare with what a
// command reads: install_update asks for a.channel("onProgress"), so its row must list
// "onProgress" with the same spelling. A renamed key has to change in both places, and a new
// command needs a row here to be registered.
const std::vector<CommandSpec>& command_table() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  // Being local, it doesn't depend on the order in which other files' globals are initialised. The
  // vector is const and lives until the program exits, so callers may keep references to its rows.
  static const std::vector<CommandSpec> table = {
      // window
      {"bootstrap", window_commands::bootstrap, {}, ts<Bootstrap>()},
      {"platform", window_commands::platform, {}, "Os"},
      {"hide_window", window_commands::hide_window, {}, "null"},
      {"confirm_quit", window_commands::confirm_quit, {}, "null"},
      {"quit_prompt_shown", window_commands::quit_prompt_shown, {}, "null"},
      {"tray_ready", window_commands::tray_ready, {}, ts<bool>()},
      // runs
      {"engine_status", run_commands::engine_status, {}, ts<EngineStatus>()},
      {"check_options",
       run_commands::check_options,
       {arg<std::string>("host"), arg<std::string>("port"), option_values_arg("options")},
       "OptionsCheck"},
      {"preview_command",
       run_commands::preview_command,
       {arg<TestConfig>("config")},
       ts<std::vector<std::string>>()},
      {"start_run", run_commands::start_run, {arg<TestRequest>("request")}, ts<std::string>()},
      {"subscribe_run",
       run_commands::subscribe_run,
       {arg<std::string>("runId"), channel_arg<RunEvent>("channel")},
       ts<RunSnapshot>()},
      {"stop_run", run_commands::stop_run, {}, ts<std::optional<Run>>()},
      {"active_run", run_commands::active_run, {}, ts<std::optional<Run>>()},
      // history
      {"list_runs",
       history_commands::list_runs,
       {nullable_arg<RunCursor>("cursor"), nullable_arg<std::uint32_t>("limit")},
       ts<RunPage>()},
      {"get_run", history_commands::get_run, {arg<std::string>("id")}, ts<std::optional<Run>>()},
      // reports
      {"save_report",
       report_commands::save_report,
       {arg<std::string>("id"), arg<std::vector<std::uint8_t>>("pdf")},
       ts<std::optional<std::string>>()},
      {"email_report",
       report_commands::email_report,
       {arg<std::string>("id"), arg<std::vector<std::uint8_t>>("pdf"),
        arg<std::vector<std::string>>("to"), arg<std::string>("subject"), arg<std::string>("body")},
       "EmailedReport"},
      // servers
      {"list_servers",
       server_commands::list_servers,
       {arg<bool>("forceRefresh")},
       ts<ServerList>()},
      {"probe_servers", server_commands::probe_servers, {}, "[string, number][]"},
      // route
      {"trace_route", route_commands::trace_route, {arg<std::string>("id")}, ts<Route>()},
      // updates
      {"update_status", update_commands::update_status, {}, "UpdateStatus"},
      {"set_update_channel",
       update_commands::set_update_channel,
       {ArgSpec{"channel", "UpdateChannel"}},
       "UpdateStatus"},
      {"check_for_update", update_commands::check_for_update, {}, "AvailableUpdate | null"},
      {"install_update",
       update_commands::install_update,
       {ArgSpec{"onProgress", "CommandChannel<UpdateProgress>"}},
       "null"},
      // hosting
      {"host_addresses", host_commands::host_addresses, {}, ts<std::vector<HostAddress>>()},
      {"preview_server_command",
       host_commands::preview_server_command,
       {arg<HostConfig>("config"), arg<bool>("alwaysOn")},
       ts<std::vector<std::string>>()},
      {"always_on_status", host_commands::always_on_status, {}, ts<AlwaysOnStatus>()},
      {"enable_always_on",
       host_commands::enable_always_on,
       {arg<HostConfig>("config")},
       ts<HostSnapshot>()},
      {"start_server",
       host_commands::start_server,
       {arg<HostConfig>("config")},
       ts<HostSnapshot>()},
      {"stop_server", host_commands::stop_server, {}, ts<HostSnapshot>()},
      {"server_status", host_commands::server_status, {}, ts<HostSnapshot>()},
      {"subscribe_server",
       host_commands::subscribe_server,
       {channel_arg<HostEvent>("channel")},
       ts<HostSnapshot>()},
      // account
      {"account_status", account_commands::account_status, {}, ts<AccountStatus>()},
      {"sign_in",
       account_commands::sign_in,
       {arg<std::string>("email"), arg<std::string>("password")},
       ts<AccountStatus>()},
      {"verify_sign_in_code",
       account_commands::verify_sign_in_code,
       {arg<std::string>("code")},
       ts<AccountStatus>()},
      {"cancel_sign_in_code", account_commands::cancel_sign_in_code, {}, ts<AccountStatus>()},
      {"sign_up",
       account_commands::sign_up,
       {arg<std::string>("email"), arg<std::string>("password"), nullable_arg<std::string>("name")},
       ts<AccountStatus>()},
      {"confirm_sign_up",
       account_commands::confirm_sign_up,
       {arg<std::string>("code")},
       ts<AccountStatus>()},
      {"resend_sign_up_code", account_commands::resend_sign_up_code, {}, "null"},
      {"cancel_sign_up", account_commands::cancel_sign_up, {}, ts<AccountStatus>()},
      {"forgot_password", account_commands::forgot_password, {arg<std::string>("email")}, "null"},
      {"reset_password",
       account_commands::reset_password,
       {arg<std::string>("email"), arg<std::string>("code"), arg<std::string>("password")},
       "null"},
      {"set_account_name",
       account_commands::set_account_name,
       {arg<std::string>("name")},
       ts<AccountStatus>()},
      {"mfa_status", account_commands::mfa_status, {}, "boolean"},
      {"start_mfa_setup", account_commands::start_mfa_setup, {}, "MfaSetup"},
      {"confirm_mfa_setup",
       account_commands::confirm_mfa_setup,
       {arg<std::string>("factorId"), arg<std::string>("code")},
       "boolean"},
      {"disable_mfa", account_commands::disable_mfa, {}, "boolean"},
      {"sign_out", account_commands::sign_out, {}, ts<AccountStatus>()},
      {"delete_cloud_data", account_commands::delete_cloud_data, {}, ts<AccountStatus>()},
      {"set_sync_consent",
       account_commands::set_sync_consent,
       {arg<bool>("enabled")},
       ts<AccountStatus>()},
      {"set_share_custom_hosts",
       account_commands::set_share_custom_hosts,
       {arg<bool>("enabled")},
       ts<AccountStatus>()},
      {"upload_earlier_runs", account_commands::upload_earlier_runs, {}, ts<AccountStatus>()},
  };
  return table;
}

// Turns the rows into dispatcher entries, in table order. Making a command runs none of its work:
// list_servers, for one, only wraps a lambda around the context, and that lambda loads the servers
// when the page calls it.
void register_commands(Dispatcher& dispatcher, ContextPtr context) {
  for (const CommandSpec& spec : command_table()) {
    // The context pointer is copied for each row, not moved, because the next row needs it again;
    // all commands thus share one context.
    CommandDef def = spec.make(context);
    // Only the key names are handed on; the type texts and the nullable mark stay in the table.
    // The row of sign_in gives {"email", "password"}, and a row without arguments, such as
    // bootstrap, gives an empty list.
    std::vector<std::string> keys;
    for (const ArgSpec& a : spec.args) keys.push_back(a.key);
    // The maker is not told its row's arguments, so the keys are filled in here, replacing what
    // def held. This must come before def is moved into the dispatcher.
    def.keys = std::move(keys);
    // The name is copied because the table is const and outlives this call, while def is a local
    // that can be given away.
    dispatcher.add(spec.name, std::move(def));
  }
}

}  // namespace vantrel::app
