/*
 * Declares the functions that build the app's commands, grouped in one namespace per area, and a
 * shared reader for record arguments. A function takes the context and returns a CommandDef;
 * calling it only prepares the command, and the work happens when the command is run. The context
 * is passed by value so that a command's closures can keep their own copy of it.
 */
#pragma once
// The commands of each area, one function per command; the table (table.cc) names them all.

#include <optional>
#include <string>
#include <string_view>

#include "app/commands/surface.h"
#include "vantrel-protocol/json.h"

namespace vantrel::app {

namespace window_commands {
CommandDef bootstrap(ContextPtr ctx);
CommandDef platform(ContextPtr ctx);
CommandDef hide_window(ContextPtr ctx);
CommandDef confirm_quit(ContextPtr ctx);
CommandDef quit_prompt_shown(ContextPtr ctx);
CommandDef tray_ready(ContextPtr ctx);
}  // namespace window_commands

namespace run_commands {
CommandDef engine_status(ContextPtr ctx);
CommandDef check_options(ContextPtr ctx);
CommandDef preview_command(ContextPtr ctx);
CommandDef start_run(ContextPtr ctx);
CommandDef subscribe_run(ContextPtr ctx);
CommandDef stop_run(ContextPtr ctx);
CommandDef active_run(ContextPtr ctx);
}  // namespace run_commands

namespace history_commands {
CommandDef list_runs(ContextPtr ctx);
CommandDef get_run(ContextPtr ctx);
}  // namespace history_commands

namespace report_commands {
CommandDef save_report(ContextPtr ctx);
CommandDef email_report(ContextPtr ctx);
}  // namespace report_commands

namespace server_commands {
CommandDef list_servers(ContextPtr ctx);
CommandDef probe_servers(ContextPtr ctx);
}  // namespace server_commands

namespace update_commands {
CommandDef update_status(ContextPtr ctx);
CommandDef set_update_channel(ContextPtr ctx);
CommandDef check_for_update(ContextPtr ctx);
CommandDef install_update(ContextPtr ctx);
}  // namespace update_commands
namespace host_commands {
CommandDef host_addresses(ContextPtr ctx);
CommandDef preview_server_command(ContextPtr ctx);
CommandDef always_on_status(ContextPtr ctx);
CommandDef enable_always_on(ContextPtr ctx);
CommandDef start_server(ContextPtr ctx);
CommandDef stop_server(ContextPtr ctx);
CommandDef server_status(ContextPtr ctx);
CommandDef subscribe_server(ContextPtr ctx);
}  // namespace host_commands

namespace account_commands {
// The answers differ within this group. mfa_status, confirm_mfa_setup and disable_mfa answer true
// or false; resend_sign_up_code, forgot_password and reset_password answer null; start_mfa_setup
// answers the enrolment; the others answer the account status.
CommandDef account_status(ContextPtr ctx);
CommandDef sign_in(ContextPtr ctx);
CommandDef verify_sign_in_code(ContextPtr ctx);
CommandDef cancel_sign_in_code(ContextPtr ctx);
CommandDef sign_up(ContextPtr ctx);
CommandDef confirm_sign_up(ContextPtr ctx);
CommandDef resend_sign_up_code(ContextPtr ctx);
CommandDef cancel_sign_up(ContextPtr ctx);
CommandDef forgot_password(ContextPtr ctx);
CommandDef reset_password(ContextPtr ctx);
CommandDef set_account_name(ContextPtr ctx);
CommandDef mfa_status(ContextPtr ctx);
CommandDef start_mfa_setup(ContextPtr ctx);
CommandDef confirm_mfa_setup(ContextPtr ctx);
CommandDef disable_mfa(ContextPtr ctx);
CommandDef sign_out(ContextPtr ctx);
CommandDef delete_cloud_data(ContextPtr ctx);
CommandDef set_sync_consent(ContextPtr ctx);
CommandDef set_share_custom_hosts(ContextPtr ctx);
CommandDef upload_earlier_runs(ContextPtr ctx);
}  // namespace account_commands

// A record argument read by the record's own reader; its failure is the argument error.
template <class T>
T read_record(const Args& args, std::string_view key, bool null_if_missing = false) {
  // With null_if_missing set, a missing key is to be read as null, which suits a T that accepts
  // null, such as a std::optional. By default a missing key is left to json_text to report.
  std::string text = args.json_text(key, null_if_missing);
  try {
    return vantrel::from_json<T>(text);
  } catch (const std::exception& e) {
    // Must not return, as the function has no value to give after it. The key is passed along so
    // that the error names the argument that could not be read.
    args.fail(key, e.what());
  }
}

}  // namespace vantrel::app
