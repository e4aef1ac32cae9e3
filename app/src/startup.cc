#include "app/startup.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

#include "app/commands/surface.h"
#include "app/lifecycle/quit.h"
#include "app/setup.h"
#include "app/tray/notification.h"
#include "app/tray/tray.h"
#include "config/built_config.h"
#include "runtime/log_line.h"
#include "runtime/log_sink.h"
#include "shell/bridge.h"
#include "shell/desktop_notifier.h"
#include "shell/gtk_shell.h"
#include "shell/single_instance.h"
#include "shell/tray.h"

namespace vantrel::app {
namespace {

using shell::GtkShell;
using shell::SingleInstance;

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

void install_logging() {
  try {
    rt::install_logging();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not install logging: %s\n", e.what());
    std::abort();
  }
}

// The guard, or nothing when this is a second launch that has handed over and must end. Without
// a private folder for its objects the program runs unguarded.
std::optional<std::unique_ptr<SingleInstance>> take_single_instance(int argc, char** argv) {
  auto dir = SingleInstance::runtime_dir();
  if (!dir) return std::unique_ptr<SingleInstance>();
  auto guard = std::make_unique<SingleInstance>(*dir, std::string(config::kIdentifier));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec).string();
  if (guard->acquire(args, cwd) == SingleInstance::Role::second) return std::nullopt;
  return guard;
}

struct ConfigThread {
  std::optional<config::AppContext> context;
  std::string error;
};

void* generated_context_thread(void* p) {
  auto* out = static_cast<ConfigThread*>(p);
  try {
    out->context.emplace(config::generated_context(config::FrontendAssets::embedded()));
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  return nullptr;
}

// The configuration on its own thread with an 8 MiB stack; a failure ends the process with 101.
config::AppContext build_context() {
  ConfigThread built;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigStack) != 0 ||
      pthread_create(&thread, &attr, &generated_context_thread, &built) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!built.context) {
    std::fprintf(stderr, "the built-in configuration could not be built: %s\n",
                 built.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*built.context);
}

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

// What the commands may ask of the window layer; every call lands on the UI thread.
ShellHandle shell_handle(GtkShell& shell, shell::Notifier& notifier,
                         std::shared_ptr<shell::Bridge> bridge) {
  ShellHandle h;
  h.quit = [&shell] { shell.post([&shell] { shell.quit(); }); };
  h.hide = [&shell] { shell.post([&shell] { shell.hide(); }); };
  h.show = [&shell] { shell.post([&shell] { shell::show_main_window(&shell); }); };
  h.ask = [&shell](std::string title, std::string text, std::string confirm, std::string cancel,
                   std::function<void(bool)> done) {
    shell.post([&shell, title = std::move(title), text = std::move(text),
                confirm = std::move(confirm), cancel = std::move(cancel),
                done = std::move(done)]() mutable {
      shell.ask(std::move(title), std::move(text), std::move(confirm), std::move(cancel),
                std::move(done));
    });
  };
  h.run_ended = [&shell, &notifier](Run run) {
    shell.post([&shell, &notifier, run = std::move(run)] {
      auto notice = completion_notification(run, shell::main_window_on_screen(&shell));
      if (notice && !notifier.notify(notice->first, notice->second))
        rt::log_event(spdlog::level::warn, "vantrel_lib::tray",
                      "could not show the completion notification",
                      {{"error", "the notification service did not take it"}});
    });
  };
  h.save = [&shell](SaveDialog d, std::function<void(shell::SaveAnswer)> done) {
    shell.post([&shell, d = std::move(d), done = std::move(done)]() mutable {
      shell.save(d.title, d.suggested_name, d.filter_name, d.pattern, std::move(done));
    });
  };
  h.emit = [bridge](std::string event, std::string payload) {
    bridge->emit(event, std::move(payload));
  };
  return h;
}

// The program an installed update put in this one's place, started once the event loop ended.
struct Restart {
  std::mutex mu;
  std::optional<std::filesystem::path> program;
  std::optional<RouteGate::Guard> permit;  // no test starts until the process is replaced
};

void ask_restart(GtkShell& shell, ShellHandle& handle, std::shared_ptr<Restart> restart) {
  handle.restart = [&shell, restart](std::filesystem::path program, RouteGate::Guard permit) {
    {
      std::lock_guard lock(restart->mu);
      restart->program = std::move(program);
      restart->permit.emplace(std::move(permit));
    }
    shell.post([&shell] { shell.quit(); });
  };
}

// The single-instance guard is let go first, or the new copy would hand over to this one.
void restart_in_place(const std::filesystem::path& program, std::unique_ptr<SingleInstance> guard) {
  guard.reset();
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  rt::log_event(spdlog::level::err, "vantrel_lib::updates",
                "the updated program could not be started", {{"error", std::strerror(errno)}});
}

// A second launch brings the window to the front; its arguments are ignored.
void show_on_second_launch(SingleInstance* guard, GtkShell& shell) {
  if (!guard) return;
  guard->listen([&shell](std::vector<std::string>, std::string) {
    shell.post([&shell] { shell::show_main_window(&shell); });
  });
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  install_logging();
  auto guard = take_single_instance(argc, argv);
  if (!guard) return 0;
  const config::AppContext context = build_context();
  if (!GtkShell::init()) {
    std::fprintf(stderr, "error while running the app\n");
    return 1;
  }

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
  GtkShell shell(context);
  if (options.automation_build &&
      std::find(argv + 1, argv + argc, std::string_view("--automation")) != argv + argc)
    shell.allow_automation();
  shell::DesktopNotifier notifier(context.config.product_name);
  Dispatcher dispatcher(runtime);
  auto bridge =
      std::make_shared<shell::Bridge>(context.permissions, dispatcher, shell, random_token());
  auto commands = std::make_shared<CommandContext>();
  commands->runtime = &runtime;
  commands->shell = shell_handle(shell, notifier, bridge);
  auto restart = std::make_shared<Restart>();
  ask_restart(shell, commands->shell, restart);

  // The window and its page first; the history, the service client and the sign-in follow once
  // the first frame is on screen: their libraries, bus traffic and threads, set up before it, held
  // it back and made it heavier. Calls from the page wait for them in the dispatcher.
  shell.create_main_window(bridge);
  register_commands(dispatcher, commands);
  dispatcher.hold();
  std::shared_ptr<shell::AppIndicatorTray> tray;
  shell.after_first_paint([&] {
    commands->shared = setup(runtime, context, commands->shell.emit);
    dispatcher.release();
    tray = build_tray(tray_links(commands), shell, context);
  });
  // The close is cancelled by the window layer; what follows runs as a task. Before setup there
  // is nothing to stop or to keep: the program ends.
  shell.on_close_requested = [commands] {
    if (!commands->shared.app) {
      if (commands->shell.quit) commands->shell.quit();
      return;
    }
    commands->runtime->spawn(close_main_window(commands), "on_close_requested");
  };
  auto signal_sources = quit_on_signals(commands);
  if (options.prepare_shell) options.prepare_shell(shell);
  show_on_second_launch(guard->get(), shell);

  shell.run();
  for (guint source : signal_sources) g_source_remove(source);
  if (*guard) (*guard)->stop();
  // An event loop that ended without a quit still stops the test and flushes the history.
  if (commands->shared.app) quit_sequence(quit_parts(*commands), runtime);
  runtime.shutdown();
  tray.reset();
  if (restart->program) restart_in_place(*restart->program, std::move(*guard));
  return 0;
}

}  // namespace vantrel::app
