// The tray icon on a session bus of the test's own: shown once a watcher with a host takes it,
// not shown (and told so) when no watcher runs; its menu carries the given items and answers with
// their ids. Notifications reach the notification server, or fail plainly without one.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>

#include "shell/desktop_notifier.h"
#include "shell/tray.h"
#include "test-support/bus_stubs.h"

namespace vantrel::shell {
namespace {

using test_support::BusStub;
using test_support::PrivateBus;
using test_support::spin_until;

// The four entries give the tests one case each of enabled, disabled and empty id, plus a second
// enabled item to tell choices apart. The secondary target is the id of one of the items.
TraySpec spec() {
  return TraySpec{.id = "com.example.tray-test",
                  .title = "Tray Test",
                  .icon_svg = "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>",
                  .items = {{"open", "Open", true},
                            {"later", "Later", false},
                            {"", "", true},
                            {"exit", "Exit", true}},
                  .secondary_target = "open"};
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK 3 reads this variable while it starts, so it has to be set before gtk_init_check; it
    // keeps the accessibility bridge from being loaded.
    setenv("NO_AT_BRIDGE", "1", 1);
    bus_.emplace();
    if (!bus_->ok()) GTEST_SKIP() << "no dbus-daemon";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  // The callbacks write into the fixture, so the tray must not outlive it; the tests hold it as a
  // local. A failed create is recorded with its error but still returns null, so a test asserts
  // the pointer before using it.
  std::unique_ptr<AppIndicatorTray> make() {
    std::string error;
    auto tray = AppIndicatorTray::create(
        spec(), [this](const std::string& id) { chosen_.push_back(id); },
        [this](bool s) { shown_ = s; }, error);
    EXPECT_TRUE(tray) << error;
    return tray;
  }

  std::optional<PrivateBus> bus_;
  std::vector<std::string> chosen_;
  // Empty until the tray first reports, which keeps "not told yet" apart from "told it is not
  // shown".
  std::optional<bool> shown_;
};

TEST_F(TrayTest, AWatcherWithAHostShowsTheIconAndTheMenuAnswersWithIds) {
  BusStub watcher(BusStub::Kind::watcher);
  ASSERT_TRUE(watcher.ready());
  auto tray = make();
  ASSERT_TRUE(tray);
  // Waits for the first report of either kind, so a wrong "not shown" fails at once on the next
  // check and not after the full ten seconds.
  ASSERT_TRUE(spin_until([&] { return shown_.has_value(); }, 10000));
  EXPECT_EQ(shown_, true);
  ASSERT_EQ(watcher.registered().size(), 1u);

  // The ids keep the order of the spec and leave out the entry with the empty id: four items,
  // three ids.
  EXPECT_EQ(tray->ids(), (std::vector<std::string>{"open", "later", "exit"}));
  EXPECT_EQ(tray->secondary_target(), "open");
  EXPECT_EQ(tray->enabled("later"), false);
  tray->set_enabled("later", true);
  tray->set_text("exit", "Exit (stops the server)");
  EXPECT_EQ(tray->enabled("later"), true);
  EXPECT_EQ(tray->text("exit"), "Exit (stops the server)");
  tray->set_text("nothing", "x");  // an unknown id changes nothing
  EXPECT_EQ(tray->text("nothing"), std::nullopt);

  // Chosen in the reverse of the menu's order, so the result shows the order of the choices. The
  // event loop is not turned before the check: the callback has to run inside choose.
  tray->choose("exit");
  tray->choose("open");
  EXPECT_EQ(chosen_, (std::vector<std::string>{"exit", "open"}));
}

// A property of the registered item, asked over the bus as a host asks it; nothing on an error.
GVariant* item_property(const std::string& registered, const char* method, GVariant* args) {
  // The string is a bus name followed directly by an object path: ":1.5/a/b" splits into ":1.5"
  // and "/a/b". The slash stays with the path, which must begin with one.
  const auto slash = registered.find('/');
  const std::string name = registered.substr(0, slash), path = registered.substr(slash);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  // The call is asynchronous because the tray lives in this same process: a blocking call would
  // stop the loop that has to answer it. The call gives up after 5 s, within the 10 s wait below,
  // so the callback writes to `reply` while it is still in scope.
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        // A failed call gives null here, and `done` is set either way so that the wait ends.
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        r->done = true;
      },
      &reply);
  EXPECT_TRUE(spin_until([&] { return reply.done; }, 10000));
  g_object_unref(bus);
  return reply.value;
}

// The tooltip's title, from a (sa(iiay)ss) value.
std::string tooltip_title(GVariant* tooltip) {
  // Null or another type becomes "?", which fails the caller's comparison without reading a wrong
  // value.
  if (!tooltip || !g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)"))) return "?";
  GVariant* title = g_variant_get_child_value(tooltip, 2);
  std::string out = g_variant_get_string(title, nullptr);
  g_variant_unref(title);
  return out;
}

TEST_F(TrayTest, TheItemsTooltipCarriesTheTitle) {
  BusStub watcher(BusStub::Kind::watcher);
  ASSERT_TRUE(watcher.ready());
  auto tray = make();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return shown_ == true; }, 10000));
  ASSERT_EQ(watcher.registered().size(), 1u);
  const std::string item = watcher.registered()[0];

  GVariant* got =
      item_property(item, "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_TRUE(got);
  GVariant* tooltip = nullptr;
  // Get answers with the property boxed in a variant; unpacking it yields a reference of its own,
  // released apart from the reply.
  g_variant_get(got, "(v)", &tooltip);
  EXPECT_EQ(tooltip_title(tooltip), "Tray Test");
  g_variant_unref(tooltip);
  g_variant_unref(got);

  GVariant* all = item_property(item, "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all);
  GVariant* dict = g_variant_get_child_value(all, 0);
  // The lookup already unboxes the value, and gives null for a missing key, which tooltip_title
  // accepts and the later unref checks for.
  GVariant* in_all = g_variant_lookup_value(dict, "ToolTip", nullptr);
  EXPECT_EQ(tooltip_title(in_all), "Tray Test");
  GVariant* title = g_variant_lookup_value(dict, "Title", nullptr);  // the indicator's own stay
  ASSERT_TRUE(title);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Tray Test");
  g_variant_unref(title);
  if (in_all) g_variant_unref(in_all);
  g_variant_unref(dict);
  g_variant_unref(all);
}

TEST_F(TrayTest, WithoutAWatcherTheIconIsToldNotShown) {
  auto tray = make();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return shown_.has_value(); }, 10000));
  EXPECT_EQ(shown_, false);
}

TEST_F(TrayTest, AWatcherThatGoesAwayTakesTheIconOffScreen) {
  // Held in an optional so that the test can end the watcher while the tray lives on.
  std::optional<BusStub> watcher(std::in_place, BusStub::Kind::watcher);
  ASSERT_TRUE(watcher->ready());
  auto tray = make();
  // The icon must be seen as shown first; otherwise the later "not shown" could be the tray's
  // first report and prove nothing about the watcher leaving.
  ASSERT_TRUE(spin_until([&] { return shown_ == true; }, 10000));
  watcher.reset();
  EXPECT_TRUE(spin_until([&] { return shown_ == false; }, 10000));
}

TEST_F(TrayTest, NotificationsReachTheServerOrFailPlainly) {
  {
    DesktopNotifier without("Tray Test");
    EXPECT_FALSE(without.notify("Test finished", "Test to Amsterdam is done."));
  }
  BusStub server(BusStub::Kind::notifications);
  ASSERT_TRUE(server.ready());
  DesktopNotifier notifier("Tray Test");
  EXPECT_TRUE(notifier.notify("Test failed", "The test to Amsterdam could not finish."));
  // Read without turning the loop again, so the notice must have arrived by the time notify
  // returns.
  auto notices = server.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].app, "Tray Test");
  EXPECT_EQ(notices[0].summary, "Test failed");
  EXPECT_EQ(notices[0].body, "The test to Amsterdam could not finish.");
}

}  // namespace
}  // namespace vantrel::shell
