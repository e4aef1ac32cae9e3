// The report's checks, its file name, the recipients and texts of an e-mail, the mailto: link,
// the Documents folder from a user-dirs.dirs file, and a report written whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/history/reports.h"
#include "support/env.h"
#include "test-support/temp_dir.h"

namespace vantrel::app::reports {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Fills n bytes with 'x' and lays "%PDF-" over the front. The i < n bound keeps short sizes in
// range: n = 3 gives "%PD".
std::vector<std::uint8_t> pdf_of_size(std::size_t n) {
  std::vector<std::uint8_t> b(n, 'x');
  for (std::size_t i = 0; i < 5 && i < n; ++i) b[i] = "%PDF-"[i];
  return b;
}

// The checks run in the order empty, size, prefix, and the first that fails gives the message. The
// limit is inclusive, so kMaxReportBytes passes and one byte more is refused.
TEST(ReportBytes, SizeComesBeforeThePrefixAndTheLimitItselfPasses) {
  EXPECT_EQ(check_report_bytes({}), "The report is empty.");
  EXPECT_EQ(check_report_bytes(pdf_of_size(kMaxReportBytes)), std::nullopt);
  EXPECT_EQ(check_report_bytes(pdf_of_size(kMaxReportBytes + 1)),
            "The report is too large to save.");
  // These bytes break both the size rule and the prefix rule, so the message shows which is looked
  // at first.
  std::vector<std::uint8_t> big_not_pdf(kMaxReportBytes + 1, 'x');
  EXPECT_EQ(check_report_bytes(big_not_pdf), "The report is too large to save.");
  // The five prefix bytes alone are enough. One byte fewer, or lower case, is not.
  EXPECT_EQ(check_report_bytes(bytes("%PDF-")), std::nullopt);
  EXPECT_EQ(check_report_bytes(bytes("%PDF")), "The report is not a PDF.");
  EXPECT_EQ(check_report_bytes(bytes("%pdf-1.7")), "The report is not a PDF.");
}

// Sets the start time and the three server fields that can supply the place; the rest of the run
// keeps its defaults.
vantrel::Run run_at(std::string started_at, std::optional<std::string> city, std::string label,
                    std::string host) {
  vantrel::Run run;
  run.started_at = std::move(started_at);
  run.server.city = std::move(city);
  run.server.label = std::move(label);
  run.server.host = std::move(host);
  return run;
}

// The place is the city, else the label, else the host, and blank text counts as absent. It is
// lowercased and a stretch of other characters becomes one dash, with none left at the end: "Lab
// #2 (rack)" gives "lab-2-rack", and the two bytes of "ã" give the single dash in "s-o-paulo". If
// nothing survives, as with "?!", the word is "run".
TEST(ReportFileName, StampAndPlace) {
  struct Case {
    vantrel::Run run;
    std::string name;
  };
  // The stamp stops at the minute, so 09:26:53.5 becomes 0926. Only digits are kept from the
  // stored time: "2026-11" has no time part, which leaves the double dash in "202611--oslo".
  const std::string t = "2026-03-14T09:26:53.5Z";
  for (const Case& c : std::vector<Case>{
           {run_at(t, "Frankfurt am Main", "x", "h"),
            "traffic-report-20260314-0926-frankfurt-am-main.pdf"},
           {run_at(t, "São Paulo", "", ""), "traffic-report-20260314-0926-s-o-paulo.pdf"},
           {run_at(t, "  ", "Lab #2 (rack)", "h"), "traffic-report-20260314-0926-lab-2-rack.pdf"},
           {run_at(t, std::nullopt, " ", "10.0.0.5"), "traffic-report-20260314-0926-10-0-0-5.pdf"},
           {run_at(t, "?!", "", ""), "traffic-report-20260314-0926-run.pdf"},
           {run_at("2026-11", "Oslo", "", ""), "traffic-report-202611--oslo.pdf"},
           // The engine is never named, and a blank place is not left blank.
           {run_at(t, std::nullopt, "", "iperf.example.net"),
            "traffic-report-20260314-0926-the-test-server.pdf"},
           {run_at(t, "IPERF3 Paris", "", ""), "traffic-report-20260314-0926-the-test-server.pdf"},
           {run_at(t, std::nullopt, "", ""), "traffic-report-20260314-0926-the-test-server.pdf"},
           // A malformed stored time cannot put a separator into the path.
           {run_at("20/6-../-1.T0/:..", "Oslo", "", ""), "traffic-report-2061-0-oslo.pdf"},
       }) {
    EXPECT_EQ(report_file_name(c.run), c.name) << c.run.started_at;
  }
  // A host that contains the engine's name is replaced as a whole; the name is not merely cut out
  // of it.
  EXPECT_EQ(report_place(run_at(t, std::nullopt, "", "iperf3.lan").server), "the test server");
}

TEST(Recipients, AddressRules) {
  // Surrounding spaces are tolerated, and letters outside ASCII are accepted before the @.
  for (const char* good : {"a@b.co", "  jörg@example.de ", "x.y+z@mail.example.org"})
    EXPECT_TRUE(is_email_address(good)) << good;
  // The domain needs a dot that is neither its first nor its last character. A leading dash is
  // refused as well, because command-line programs read such a word as an option.
  for (const char* bad : {"a@b", "a@.b.co", "@b.co", "a@b.co.", "a b@c.co", "a@b@c.co", "",
                          "a<b>@c.co", "a;b@c.co", "-oProxyCommand=x@evil.co", "--help@x.co"})
    EXPECT_FALSE(is_email_address(bad)) << bad;
}

TEST(Recipients, DuplicatesLimitsAndMessages) {
  using List = std::vector<std::string>;
  // std::get throws when the variant holds the other alternative, so an unexpected refusal or
  // acceptance fails the test by itself.
  auto ok = [](const List& l) { return std::get<List>(parse_recipients(l)); };
  auto refused = [](const List& l) { return std::get<std::string>(parse_recipients(l)); };
  // Addresses are compared trimmed and without regard to case, and the first spelling is the one
  // kept.
  EXPECT_EQ(ok({"ann@x.co", " ANN@X.CO ", "bob@y.co"}), (List{"ann@x.co", "bob@y.co"}));
  EXPECT_EQ(refused({}), "Add at least one email address.");
  // The message quotes the trimmed text, so a blank entry shows as an empty pair of quotes.
  EXPECT_EQ(refused({"  "}), "\"\" is not an email address.");
  EXPECT_EQ(refused({"ann@x.co", " nope "}), "\"nope\" is not an email address.");
  EXPECT_EQ(refused({"-x@y.co"}), "\"-x@y.co\" is not an email address.");
  List twenty_five;
  // i % 20 repeats p0 to p4, so 25 entries hold 20 distinct addresses. They pass because the limit
  // is applied after duplicates are dropped.
  for (int i = 0; i < 25; ++i) twenty_five.push_back("p" + std::to_string(i % 20) + "@x.co");
  EXPECT_EQ(ok(twenty_five).size(), 20u);
  List twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one.push_back("p" + std::to_string(i) + "@x.co");
  EXPECT_EQ(refused(twenty_one), "Send to 20 addresses or fewer.");
}

TEST(MailTexts, CleaningAndTheLink) {
  // Control characters are removed with nothing put in their place, which is why "Result" and "of"
  // run together.
  EXPECT_EQ(clean_subject("Result\r\nof today\x7f"), "Resultof today");
  // A body keeps its line feeds but loses carriage returns and tabs.
  EXPECT_EQ(clean_body("a\r\nb\tc"), "a\nbc");
  EXPECT_EQ(clean_body(std::string(5000, 'x')).size(), 4000u);
  std::string long_subject;
  // "é" takes two bytes in UTF-8, so the 200-character limit falls at byte 400. A limit counted in
  // bytes would keep 100 letters.
  for (int i = 0; i < 250; ++i) long_subject += "é";
  EXPECT_EQ(clean_subject(long_subject), long_subject.substr(0, 400));  // 200 characters

  EXPECT_EQ(percent_encode("a b&c=d?é@x.y-_~"), "a%20b%26c%3Dd%3F%C3%A9@x.y-_~");
  // The comma between recipients stays literal because it separates them, while a comma in the
  // subject becomes %2C. A line feed in the body is sent as the pair %0D%0A.
  EXPECT_EQ(mailto_link({"ann@x.co", "bob@y.co"}, "Hi, there", "one\ntwo"),
            "mailto:ann@x.co,bob@y.co?subject=Hi%2C%20there&body=one%0D%0Atwo");
}

// Points HOME and XDG_CONFIG_HOME into a temporary folder, so the lookups never read the real
// user's settings. Members are destroyed in reverse order, so env_ goes before the folder it
// points into.
class Folders : public ::testing::Test {
 protected:
  Folders() {
    home_ = tmp_.path();
    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", (home_ / "cfg").string());
    std::filesystem::create_directories(home_ / "cfg");
  }
  // Opening the stream truncates the file, so a call replaces the earlier settings. The temporary
  // stream closes at the end of the statement, and the text is on disk before the next lookup.
  void user_dirs(const std::string& text) {
    std::ofstream(home_ / "cfg" / "user-dirs.dirs") << text;
  }

  test_support::TempDir tmp_{"vantrel-reports"};
  std::filesystem::path home_;
  testing::ScopedEnv env_;
};

TEST_F(Folders, DocumentsComesFromUserDirsElseHome) {
  // No user-dirs.dirs exists yet, so this is the plain fallback.
  EXPECT_EQ(documents_folder(), home_ / "Documents");
  user_dirs(
      "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Papiers \\\"perso\\\"\"\n");
  // The comment line and the desktop entry are skipped, $HOME is expanded, and the escaped quotes
  // become part of the folder name.
  EXPECT_EQ(documents_folder(), home_ / "Papiers \"perso\"");
  user_dirs("XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(documents_folder(), std::filesystem::path("/srv/docs"));
  // A relative path is not accepted, and the answer falls back to Documents under the home folder.
  user_dirs("XDG_DOCUMENTS_DIR=\"relative/docs\"\n");
  EXPECT_EQ(documents_folder(), home_ / "Documents");
  // Without XDG_CONFIG_HOME the settings are looked for in .config under HOME.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  std::filesystem::create_directories(home_ / ".config");
  std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(documents_folder(), home_ / "Docs");
  EXPECT_EQ(reports_folder(home_ / "Docs"),
            home_ / "Docs" / "Sorvik - Orbelen Bandwidth Generator" / "Reports");
  // With HOME gone as well there is nothing to build a path from, so the answer is empty rather
  // than a relative folder.
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(documents_folder(), std::nullopt);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(Folders, AReportReplacesTheOldOneWholeOrNotAtAll) {
  const auto file = home_ / "r.pdf";
  ASSERT_EQ(write_whole(file, bytes("%PDF-first")), std::nullopt);
  ASSERT_EQ(write_whole(file, bytes("%PDF-second")), std::nullopt);
  EXPECT_EQ(read_file(file), "%PDF-second");
  // A file that cannot be replaced keeps its old bytes and leaves no temporary file behind.
  std::filesystem::create_directories(home_ / "dir.pdf" / "inside");
  // A directory that is not empty stands where the report should go, so it cannot be replaced, and
  // the system's error text comes back.
  auto failed = write_whole(home_ / "dir.pdf", bytes("%PDF-x"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "Is a directory");
  // The parent folder must already exist; it is not created.
  EXPECT_EQ(write_whole(home_ / "missing" / "r.pdf", bytes("%PDF-x")), "No such file or directory");
  std::size_t entries = 0;
  // cfg comes from the fixture and is left out of the count. A leftover temporary file, or a newly
  // created "missing" folder, would raise the count above two.
  for (auto& e : std::filesystem::directory_iterator(home_))
    entries += e.path().filename() != "cfg";
  EXPECT_EQ(entries, 2u);  // r.pdf and dir.pdf
}

}  // namespace
}  // namespace vantrel::app::reports
