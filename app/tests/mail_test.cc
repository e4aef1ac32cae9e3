// The mail hand-off against stand-in programs on PATH (xdg-open, xdg-email and mail programs)
// that record their argument vectors, with the default mailto handler read from a temporary
// mimeapps.list and desktop entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/history/mail.h"
#include "app/history/reports.h"
#include "support/env.h"
#include "test-support/bus_stubs.h"
#include "test-support/temp_dir.h"

namespace vantrel::app::mail {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Undoes one level of percent encoding, so `%2C` becomes a comma. A percent sign with fewer than
// two characters after it is kept as it stands, a plus sign is not turned into a space, and
// std::stoi throws when no hex digit follows.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Points every lookup at a temporary tree: programs under bin, the handler list under cfg, desktop
// entries under data and recorded calls under calls. A test picks a handler, hands the message
// over and reads back what the programs were given.
class Handoff : public ::testing::Test {
 protected:
  Handoff() {
    root_ = tmp_.path();
    for (const char* d : {"bin", "cfg", "data/applications", "calls", "Documents"})
      fs::create_directories(root_ / d);
    env_.set("PATH", (root_ / "bin").string());
    env_.set("HOME", root_.string());
    env_.set("XDG_CONFIG_HOME", (root_ / "cfg").string());
    env_.set("XDG_CONFIG_DIRS", (root_ / "none").string());
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.set("XDG_DATA_DIRS", (root_ / "none").string());
    // Unset, so that no desktop-specific handler list comes into play.
    env_.set("XDG_CURRENT_DESKTOP", std::nullopt);
    // No file manager answers on this bus: the folder is opened instead.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    env_.set("VANTREL_CALLS", (root_ / "calls").string());
    for (const char* p :
         {"xdg-open", "xdg-email", "thunderbird", "evolution", "claws-mail", "kmail"})
      stand_in(p);
    // The comma, percent sign, ampersand, spaces and line break in these values each mean
    // something in a link or a command line, so a missed encoding shows.
    message_.to = {"ann@x.co", "bob@y.org"};
    message_.subject = "Result, 100% & more";
    message_.body = "line one\nline two";
    message_.attachment = root_ / "Documents" / "my, report.pdf";
    std::ofstream(message_.attachment) << "%PDF-";
  }

  // A program that writes its arguments, NUL-separated, to a file of its own under calls/.
  void stand_in(const std::string& name) {
    const fs::path p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nf=\"$VANTREL_CALLS/" << name << ".$$\"\n"
                     << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.part\"\n"
                     << "/bin/mv \"$f.part\" \"$f\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  void default_handler(const std::string& exec, const std::string& id = "mail.desktop") {
    // The list holds two traps: an added association that is not the default, and a first default
    // whose desktop entry does not exist. The handler must be found by skipping to `id`.
    std::ofstream(root_ / "cfg" / "mimeapps.list")
        << "[Added Associations]\nx-scheme-handler/mailto=other.desktop;\n"
        << "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/mailto=gone.desktop;"
        << id << ";\n";
    std::ofstream(root_ / "data" / "applications" / id)
        << "[Desktop Entry]\nName=Mail\nExec=" << exec << "\nType=Application\n";
  }

  // Each program's calls once `count` have been recorded (the programs run detached).
  std::map<std::string, std::vector<Words>> calls(std::size_t count) {
    std::map<std::string, std::vector<Words>> out;
    // Polls for up to 500 times 10 ms, about 5 s. If fewer calls arrive, it returns what there is
    // and leaves the failure to the caller's checks.
    for (int i = 0; i < 500; ++i) {
      std::size_t n = 0;
      for (auto& e : fs::directory_iterator(root_ / "calls")) n += e.path().extension() != ".part";
      if (n >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& e : fs::directory_iterator(root_ / "calls")) {
      if (e.path().extension() == ".part") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      Words words;
      // Each argument ends with its own NUL, so an empty argument still yields an empty word, and
      // the loop stops exactly at the end of the text.
      for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\0', at);
        words.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      // The stem drops the process id: `xdg-open.1234` is filed under `xdg-open`. Directory order
      // is unspecified, so several calls of one program come in no particular order.
      out[e.path().stem().string()].push_back(words);
    }
    return out;
  }

  test_support::TempDir tmp_{"vantrel-mail"};
  fs::path root_;
  testing::ScopedEnv env_;
  Message message_;
};

// No address may stand where a program reads options: only inside one encoded text, or
// after "--".
void expect_addresses_contained(const Words& args, const Message& m) {
  bool after_end = false;
  for (const auto& a : args) {
    if (a == "--") after_end = true;
    for (const auto& to : m.to) {
      if (a.find(to) == std::string::npos) continue;
      EXPECT_TRUE(after_end || a.starts_with("mailto:") || a.starts_with("to=")) << a;
      // Before the end of options an address must sit in encoded text, where a space would appear
      // as %20; a bare space means raw text got in.
      if (!after_end) {
        EXPECT_EQ(a.find(' '), std::string::npos) << a;
      }
    }
  }
}

TEST_F(Handoff, ThunderbirdGetsTheMessageWithItsAttachment) {
  default_handler("thunderbird -compose %u");
  EXPECT_EQ(std::get<Outcome>(DesktopHandoff().hand_off(message_)), Outcome::attached);
  auto c = calls(1);
  ASSERT_EQ(c["thunderbird"].size(), 1u);
  EXPECT_EQ(c.count("xdg-open") + c.count("xdg-email"), 0u);
  const Words& args = c["thunderbird"][0];
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-compose");
  expect_addresses_contained(args, message_);
  // The compose window splits on commas, then decodes each value once.
  std::map<std::string, std::string> fields;
  std::string_view rest = args[1];
  // Four fields need exactly three separators. The commas between the addresses, in the subject
  // and in the file name must therefore all be encoded.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), ','), 3);
  while (!rest.empty()) {
    auto end = rest.find(',');
    std::string_view pair = rest.substr(0, end);
    auto eq = pair.find('=');
    fields[std::string(pair.substr(0, eq))] = percent_decode(pair.substr(eq + 1));
    // Without the npos case the last pair would never end the loop, because npos + 1 wraps to 0
    // and gives the whole rest again.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  EXPECT_EQ(fields["to"], "ann@x.co,bob@y.org");
  EXPECT_EQ(fields["subject"], message_.subject);
  EXPECT_EQ(fields["body"], message_.body);
  ASSERT_TRUE(fields["attachment"].starts_with("file:///"));
  EXPECT_EQ(fields["attachment"].find(','), std::string::npos);
  EXPECT_EQ(percent_decode(fields["attachment"].substr(7)), message_.attachment.string());
}

TEST_F(Handoff, OtherKnownProgramsTakeTheAttachmentOnTheirCommandLine) {
  const std::string path = message_.attachment.string();
  const std::string link = reports::mailto_link(message_.to, message_.subject, message_.body);
  struct Case {
    std::string exec;
    std::string program;
    Words args;
  };
  // The three programs take the file in different ways: as a parameter of the link, as an option
  // after it, or with the message spread over options. In the last form the addresses are bare
  // words, so they have to follow `--`.
  for (const Case& c : std::vector<Case>{
           {"evolution %U", "evolution", {link + "&attach=" + reports::percent_encode(path)}},
           {"\"" + (root_ / "bin" / "claws-mail").string() + "\" --compose %u",
            "claws-mail",
            {"--compose", link, "--attach", path}},
           {"kmail -caption \"%c\" %u",
            "kmail",
            {"--subject=" + message_.subject, "--body=" + message_.body, "--attach=" + path, "--",
             "ann@x.co", "bob@y.org"}}}) {
    // Removes the previous row's calls, which would otherwise satisfy the wait at once.
    fs::remove_all(root_ / "calls");
    fs::create_directories(root_ / "calls");
    default_handler(c.exec);
    EXPECT_EQ(std::get<Outcome>(DesktopHandoff().hand_off(message_)), Outcome::attached);
    auto got = calls(1);
    ASSERT_EQ(got[c.program].size(), 1u) << c.exec;
    EXPECT_EQ(got[c.program][0], c.args);
    expect_addresses_contained(got[c.program][0], message_);
    // Looking up a missing program would have added an entry, so a size of 1 shows that nothing
    // else was started.
    EXPECT_EQ(got.size(), 1u);
  }
}

// A generic handler (xdg-email here) would exit 0 whether or not it attached anything: it is
// never asked. The link opens a message and the saved file is shown.
TEST_F(Handoff, AnyOtherHandlerGetsTheLinkAndTheFileIsShown) {
  default_handler("xdg-email %u");
  EXPECT_EQ(std::get<Outcome>(DesktopHandoff().hand_off(message_)), Outcome::attach_manually);
  // Two calls are expected, one for the link and one for the folder.
  auto c = calls(2);
  EXPECT_EQ(c.count("xdg-email"), 0u);
  ASSERT_EQ(c["xdg-open"].size(), 2u);
  Words seen;
  for (const auto& w : c["xdg-open"]) {
    ASSERT_EQ(w.size(), 1u);
    seen.push_back(w[0]);
  }
  // The programs run detached and may finish in either order. Sorted, the folder comes first
  // because a slash sorts before the `m` of mailto.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0], (root_ / "Documents").string());
  EXPECT_EQ(seen[1],
            "mailto:ann@x.co,bob@y.org?subject=Result%2C%20100%25%20%26%20more"
            "&body=line%20one%0D%0Aline%20two");
}

TEST_F(Handoff, AFileManagerOnTheBusIsAskedToShowTheFileItself) {
  // PATH holds the stand-ins only; the bus daemon joins them.
  std::error_code ec;
  // A failed link is not reported here; without a daemon the bus does not come up and the test is
  // skipped.
  fs::create_symlink("/usr/bin/dbus-daemon", root_ / "bin" / "dbus-daemon", ec);
  test_support::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  test_support::BusStub files(test_support::BusStub::Kind::file_manager);
  ASSERT_TRUE(files.ready());
  default_handler("xdg-email %u");
  EXPECT_EQ(std::get<Outcome>(DesktopHandoff().hand_off(message_)), Outcome::attach_manually);
  auto c = calls(1);
  ASSERT_EQ(c["xdg-open"].size(), 1u);  // the link only: the folder is not opened as well
  EXPECT_TRUE(c["xdg-open"][0][0].starts_with("mailto:"));
  auto shown = files.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("file:///")) << shown[0];
  EXPECT_EQ(percent_decode(shown[0]), "file://" + message_.attachment.string());
}

TEST_F(Handoff, NoHandlerOrAProgramThatCannotStartFallsBackToTheLink) {
  // No handler list has been written at this point, so there is no default to look up.
  EXPECT_EQ(std::get<Outcome>(DesktopHandoff().hand_off(message_)), Outcome::attach_manually);
  EXPECT_EQ(calls(2)["xdg-open"].size(), 2u);
  fs::remove_all(root_ / "calls");
  fs::create_directories(root_ / "calls");
  // The name is that of a known program, but the path does not exist, so the failed start must
  // lead to the link instead of an error.
  default_handler("/nowhere/thunderbird %u");
  EXPECT_EQ(std::get<Outcome>(DesktopHandoff().hand_off(message_)), Outcome::attach_manually);
  EXPECT_EQ(calls(2)["xdg-open"].size(), 2u);
}

TEST_F(Handoff, WithoutXdgOpenTheMessageCannotBeOpened) {
  // The link is the last resort, so with its opener gone the result is the error text, which ends
  // in the system's message for a missing file.
  fs::remove(root_ / "bin" / "xdg-open");
  auto r = DesktopHandoff().hand_off(message_);
  EXPECT_EQ(std::get<std::string>(r), "Could not open your email app: No such file or directory");
}

TEST(ExecWords, QuotingAndEscapes) {
  EXPECT_EQ(exec_words("thunderbird -compose %u"), (Words{"thunderbird", "-compose", "%u"}));
  // An escaped quote stays inside its word, and an empty pair of quotes still makes a word of its
  // own. Field codes such as %u are passed through for a later step.
  EXPECT_EQ(exec_words("\"/opt/my mail/kmail\" --x \"a \\\"b\\\"\" \"\""),
            (Words{"/opt/my mail/kmail", "--x", "a \"b\"", ""}));
  // Only the last part of the path decides the kind. A launcher such as flatpak gives none, since
  // its name does not tell which mail program it would start.
  EXPECT_EQ(client_kind("/usr/bin/thunderbird"), ClientKind::thunderbird);
  EXPECT_EQ(client_kind("/usr/bin/flatpak"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::app::mail
