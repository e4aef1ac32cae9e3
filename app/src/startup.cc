#include "app/startup.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include "app/bridge.h"
#include "app/commands.h"
#include "app/gtk_shell.h"
#include "app/lifecycle.h"
#include "app/logging.h"
#include "app/notification.h"
#include "app/os_info.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "config/built_config.h"

namespace vantrel::app {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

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

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
}

}  // namespace

int run(int argc, char** argv) {
  // 1-3. Logging first; nothing else has run when it fails.
  try {
    log::install();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not install logging: %s\n", e.what());
    std::abort();
  }

  // 4. Single instance before anything else is built: a second launch hands over and ends.
  SingleInstance instance(SingleInstance::runtime_dir(), std::string(config::kIdentifier));
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec).string();
  if (instance.acquire(args, cwd) == SingleInstance::Role::second) return 0;

  // 6. The configuration on its own thread with an 8 MiB stack.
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
  const config::AppContext& context = *built.context;

  // 7. The window layer.
  if (!GtkShell::init()) {
    std::fprintf(stderr, "error while running the app\n");
    return 1;
  }
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
  GtkShell shell(context);
  Dispatcher dispatcher(runtime);
  auto bridge = std::make_shared<Bridge>(context.permissions, dispatcher, shell, random_token());

  auto commands = std::make_shared<CommandContext>();
  commands->runtime = &runtime;
  commands->shell.quit = [&shell] { shell.post([&shell] { shell.quit(); }); };
  commands->shell.hide = [&shell] { shell.post([&shell] { shell.hide(); }); };
  commands->shell.run_ended = [&shell](Run run) {
    shell.post([&shell, run = std::move(run)] {
      auto notice = completion_notification(run, main_window_on_screen(&shell));
      if (notice && !shell.notify(notice->first, notice->second))
        log::warn("vantrel_lib::tray", "could not show the completion notification",
                  {{"error", "the notification service did not take it"}});
    });
  };
  commands->shell.emit = [bridge](std::string event, std::string payload) {
    bridge->emit(event, std::move(payload));
  };

  // The window and its page first, so the page's process starts while setup runs. Setup blocks
  // this thread and the event loop has not run yet: the page's messages and the window's events
  // wait in the queue until the commands and the shared states exist.
  shell.create_main_window(bridge);
  commands->shared = setup(runtime, context, commands->shell.emit);
  register_commands(dispatcher, commands);

  shell.on_close_requested = [commands] { close_main_window(*commands); };
  // A terminal's interrupt or a polite kill leaves the event loop the same way.
  for (int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(
        sig,
        +[](gpointer p) -> gboolean {
          static_cast<GtkShell*>(p)->quit();
          return G_SOURCE_CONTINUE;
        },
        &shell);

  guint watch = 0;
  if (instance.listen_fd() >= 0) {
    struct Watch {
      SingleInstance* instance;
      GtkShell* shell;
    };
    static Watch w;
    w = {&instance, &shell};
    watch = g_unix_fd_add(
        instance.listen_fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          bool alive = w->instance->accept_one([w](std::vector<std::string>, std::string) {
            // A second launch: bring the window to the front; its arguments are ignored.
            show_main_window(w->shell);
          });
          return alive ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &w);
  }

  shell.run();
  if (watch) g_source_remove(watch);
  quit_sequence(commands->shared, runtime);
  runtime.shutdown();
  return 0;
}

}  // namespace vantrel::app
