/*
 * Plays desktop services on a session bus and can start a private bus for them. A BusStub runs
 * serve on its own thread, which connects, registers an object, asks for the name and then turns a
 * main loop; the constructor waits for that outcome. Incoming calls reach Impl on the same thread
 * and are recorded under mu_, from where the getters copy them out on the test's thread. A
 * PrivateBus has to be made before the stubs that should use it, because they look up the session
 * address as they start.
 */
#include "test-support/bus_stubs.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

extern char** environ;

namespace vantrel::test_support {
namespace {

// GDBus checks incoming calls against this description, so a method missing here never reaches
// Impl::call, and the argument types must agree with the formats unpacked there.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface></node>)";

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)";

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>)";

struct Service {
  const char* name;
  const char* path;
  const char* xml;
};

Service service(BusStub::Kind kind) {
  switch (kind) {
    case BusStub::Kind::watcher:
      return {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml};
    case BusStub::Kind::notifications:
      return {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml};
    case BusStub::Kind::file_manager:
      return {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml};
  }
  return {};
}

// Shared by all stubs. A wake-up may therefore come from another stub, which is why waiters test
// their own settled_.
std::condition_variable g_cv;

}  // namespace

// Nested in BusStub so that the C callbacks can reach its private members through the data
// pointer.
struct BusStub::Impl {
  // Runs on the stub's thread. Each branch answers the invocation once, which also gives up its
  // reference; a branch without an answer would leave the caller waiting until its timeout.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                   gpointer data) {
    auto* self = static_cast<BusStub*>(data);
    std::string m = method;
    if (m == "RegisterStatusNotifierItem") {
      const gchar* path = nullptr;
      g_variant_get(params, "(&s)", &path);
      {
        std::lock_guard lock(self->mu_);
        // Joins the caller's unique bus name and the path it sent: ":1.7" and "/Item" are kept as
        // ":1.7/Item".
        self->registered_.push_back(std::string(sender) + path);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // The & formats borrow strings from params, so they are copied into the notice before the
      // call returns. The null pointers skip the actions, hints and timeout.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    nullptr, nullptr, nullptr);
      guint32 id;
      {
        std::lock_guard lock(self->mu_);
        self->notices_.push_back({app, summary, body});
        // The id is the new length of the list, so the first notice gets 1. The replaces value is
        // not used: a replacing notice is added as one more entry.
        id = static_cast<guint32>(self->notices_.size());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      {
        std::lock_guard lock(self->mu_);
        for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);)
          self->shown_.push_back(uri);
      }
      g_variant_iter_free(uris);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(ssss)", "stub", "test", "1", "1.2"));
    } else {
      // The remaining methods, such as CloseNotification, have no output arguments and get an
      // empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<BusStub*>(data);
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // What is left is RegisteredStatusNotifierItems, built afresh from the list on each read.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& r : self->registered_) g_variant_builder_add(&b, "s", r.c_str());
    return g_variant_builder_end(&b);
  }
};

// The thread starts in the body, once the members it uses are initialised. The wait ends after 10
// seconds at the latest; if serve has not settled by then, ready() answers false.
BusStub::BusStub(Kind kind) : kind_(kind) {
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mu_);
  g_cv.wait_for(lock, std::chrono::seconds(10), [this] { return settled_; });
}

BusStub::~BusStub() {
  {
    std::unique_lock lock(mu_);
    // Waits without a bound, because loop_ and ctx_ are set only when serve settles. A null loop_
    // means that serve never enters the loop and ends by itself, so only the join is left.
    g_cv.wait(lock, [this] { return settled_; });
    // Queued on the stub's own context, so it lands even before the loop has begun to run.
    if (loop_) {
      GSource* s = g_idle_source_new();
      g_source_set_callback(
          s,
          +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(s, ctx_);
      g_source_unref(s);
    }
  }
  thread_.join();
}

void BusStub::serve() {
  GMainContext* ctx = g_main_context_new();
  // Objects registered on the connection get their calls on the context that is the thread's
  // default at registration, so this has to come before it.
  g_main_context_push_thread_default(ctx);
  const auto [name, path, xml] = service(kind_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  // A new connection instead of the process's shared one gives the stub a bus name of its own and
  // lets it close the connection at the end.
  if (address)
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  bool owned = false;
  GDBusNodeInfo* node = nullptr;
  if (bus) {
    node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::call, &Impl::property, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object already there.
    g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (r) {
      guint32 code = 0;
      g_variant_get(r, "(u)", &code);
      // Only a reply of 1 counts as owning the name. A failed call or another code leaves owned
      // false, and the loop is then not run.
      owned = code == 1;
      g_variant_unref(r);
    }
  }
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  {
    std::lock_guard lock(mu_);
    ready_ = owned;
    settled_ = true;
    // Published only if the loop will run, so the destructor never posts a quit to a context that
    // nobody turns.
    loop_ = owned ? loop : nullptr;
    ctx_ = ctx;
    bus_ = bus;
  }
  g_cv.notify_all();
  if (owned) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (bus) {
    // Closing the connection makes the bus release the name, so a later stub of the same kind can
    // take it.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  if (node) g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

bool BusStub::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::vector<std::string> BusStub::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::vector<BusStub::Notice> BusStub::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::vector<std::string> BusStub::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

// Starts the daemon with its standard output on a pipe and blocks until it has printed one line,
// the address. On failure address_ stays empty and the environment is left as it was.
PrivateBus::PrivateBus() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    // The daemon ends with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    close(fds[0]);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", nullptr);
    // Reached only if the daemon could not be executed. _exit keeps the child from running the
    // test program's exit handlers.
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or the read below would never see end of
  // file when the daemon dies without printing.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.empty()) return;
  address_ = line;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// Waiting after the signal reaps the child, also when the daemon had already ended by itself.
PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// The condition is tested before the clock, so one that already holds succeeds even with a bound
// of 0. A slow callback can overrun the bound, as time is checked only between turns.
bool spin_until(const std::function<bool()>& done, int bound_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Does not block; the 5 ms sleep comes only when nothing was dispatched, so pending events are
    // worked off without delay.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return true;
}

}  // namespace vantrel::test_support
