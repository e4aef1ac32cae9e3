#pragma once
// The command surface: the one table of named commands the page may call, what each reads and
// answers, and the context every command receives.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/state.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace vantrel::app {

// A native save dialog's question.
struct SaveDialog {
  std::string title;
  std::string suggested_name;
  std::string filter_name;
  std::string pattern;  // "*.pdf"
};

// What commands need of the window layer.
struct ShellHandle {
  // Shows the save dialog on the UI thread; `done` is called there once.
  std::function<void(SaveDialog, std::function<void(shell::SaveAnswer)>)> save;
  std::function<void()> quit;  // ends the event loop; the program then exits with code 0
  std::function<void()> hide;  // hides the window "main"
  std::function<void()> show;  // unminimize, show, focus the window "main"
  std::function<void(std::string, std::string)> emit;
  // The native question; `done` gets true for the confirm button, false for anything else.
  std::function<void(std::string title, std::string text, std::string confirm, std::string cancel,
                     std::function<void(bool)> done)>
      ask;
  // Ends the event loop and starts `program` in this process's place once the history is
  // flushed; the permit keeps tests from starting until then.
  std::function<void(std::filesystem::path program, RouteGate::Guard permit)> restart;
  // At a run's end: decides on the UI thread whether the window is on screen and notifies.
  std::function<void(Run)> run_ended;
};

struct CommandContext {
  SharedStates shared;
  rt::Runtime* runtime = nullptr;
  ShellHandle shell;
};

using ContextPtr = std::shared_ptr<CommandContext>;
struct TrayLinks;

// The quit flow with what it works with taken from the context: the shared states, the
// application state's handles and the window. The application state must be there.
QuitParts quit_parts(const CommandContext& ctx);
rt::Task<void> request_quit(ContextPtr ctx, bool confirmed);
rt::Task<void> close_main_window(ContextPtr ctx);
// What the tray reaches of the program; its Exit runs the quit flow without a confirmation.
TrayLinks tray_links(ContextPtr ctx);
// The signals quit without a question; before setup, with nothing to stop, the event loop ends.
std::vector<unsigned> quit_on_signals(ContextPtr ctx);

// One argument as the page writes it: its key and its front-end type.
struct ArgSpec {
  std::string key;
  std::string type;
  bool may_be_missing = false;  // a missing key counts as null
};

// One row of the command table.
struct CommandSpec {
  std::string name;
  CommandDef (*make)(ContextPtr);
  std::vector<ArgSpec> args;
  std::string answer;  // front-end type of the answer
};

// Every command, in the order the table lists them.
const std::vector<CommandSpec>& command_table();

void register_commands(Dispatcher& dispatcher, ContextPtr context);

CommandError from_start_error(const engine::StartError& error);

// Relays a run's later events to the page's channel until the run ends or the page is gone.
rt::Task<void> forward_run_events(std::string run_id, std::shared_ptr<engine::RunManager> runs,
                                  engine::RunEvents::Receiver events, ChannelPtr channel,
                                  std::uint64_t last);

}  // namespace vantrel::app
