/*
 * Checks and builds the pieces needed to save a run's PDF report and to mail it: report bytes,
 * file name, recipients, subject and body, mailto link and target folder. The functions share no
 * state and each can be called alone. Where a check or a write can fail, the returned string is
 * the message and an empty optional means success; for the folder lookups an empty optional means
 * no usable path was found.
 */
#include "app/history/reports.h"

#include <cstdlib>
#include <fstream>

#include "config/built_config.h"
#include "process/child.h"
#include "runtime/files.h"
#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app::reports {
namespace {

constexpr std::string_view kPdfMagic = "%PDF-";
constexpr std::string_view kForbiddenInAddress = "\"'(),;<>[\\]";

// Written out by hand because std::isalpha depends on the locale and is undefined for negative
// char values, which UTF-8 bytes can be.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z. Bytes outside ASCII must match exactly, so "É" and "é" count as different.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The stamp's pieces: year, month, day, then hour and minute, each only when the text holds it
// whole; only ASCII digits are kept, so no stored text can put a separator into a path.
std::string stamp_of(std::string_view started_at) {
  struct Piece {
    std::size_t at, len;
  };
  auto digits = [&](Piece p) {
    std::string out;
    // Without this test substr would throw for a start past the end, or return half a piece.
    if (started_at.size() < p.at + p.len) return out;
    for (char c : started_at.substr(p.at, p.len))
      if (ascii_digit(c)) out += c;
    return out;
  };
  // "2024-05-07T09:30:00Z" gives "20240507-0930". The dash is added even when the time is absent,
  // so "2024-05-07" gives "20240507-".
  return digits({0, 4}) + digits({5, 2}) + digits({8, 2}) + "-" + digits({11, 2}) + digits({14, 2});
}

// Lowercases ASCII letters, keeps digits and turns each run of other characters into one dash,
// then trims dashes at both ends: "São Paulo (2)" becomes "s-o-paulo-2-" and then "s-o-paulo-2".
// It steps by whole characters, so a multi-byte letter counts once.
std::string slug_of(std::string_view place) {
  std::string out;
  for (std::size_t i = 0; i < place.size();) {
    Utf8Char ch = utf8_at(place, i);
    char c = place[i];
    if (ch.len == 1 && (ascii_letter(c) || ascii_digit(c)))
      out += ascii_lower(c);
    else if (out.empty() || out.back() != '-')
      out += '-';
    i += ch.len;
  }
  auto first = out.find_first_not_of('-');
  // An empty place, or one with no ASCII letter or digit, leaves nothing but dashes, and the file
  // name still needs a word.
  if (first == std::string::npos) return "run";
  auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// The limit counts kept characters, not bytes, and dropped control characters don't use it up.
// Each character is copied whole, so the cut never splits a UTF-8 sequence.
std::string clean_text(std::string_view text, bool keep_line_feeds, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    Utf8Char ch = utf8_at(text, i);
    if (!is_control(ch.cp) || (keep_line_feeds && ch.cp == U'\n')) {
      out.append(text.substr(i, ch.len));
      ++kept;
    }
    i += ch.len;
  }
  return out;
}

std::string system_text(int err) { return process::os_error_text(err); }

// A user-dirs.dirs value: "$HOME/..." or an absolute path, in shell double quotes.
std::optional<std::filesystem::path> user_dir_value(std::string_view value,
                                                    const std::filesystem::path& home) {
  value = trim_white_space(value);
  // The length test matters for a lone quote, which would otherwise pass as both the opening and
  // the closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Drops the backslash and keeps the character after it, so an escaped quote comes out as a
    // plain quote. A backslash at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  if (text == "$HOME") return home;
  // The slash is cut off together with "$HOME", because joining an absolute path would discard
  // home.
  if (text.starts_with("$HOME/")) return home / text.substr(6);
  if (text.starts_with("/")) return std::filesystem::path(text);
  return std::nullopt;
}

// Reads the folder from user-dirs.dirs. XDG_CONFIG_HOME counts only when it is absolute; otherwise
// ~/.config is used. A missing file simply yields no lines and so no result, and an unusable value
// leaves an earlier good one in place.
std::optional<std::filesystem::path> configured_documents(const std::filesystem::path& home) {
  std::filesystem::path config = home / ".config";
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') config = c;
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim_white_space(line);
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (!l.starts_with(key)) continue;
    // The last assignment wins, as when the shell reads the file.
    if (auto dir = user_dir_value(l.substr(key.size()), home)) found = dir;
  }
  return found;
}

}  // namespace

std::optional<std::string> check_report_bytes(std::span<const std::uint8_t> pdf) {
  if (pdf.empty()) return "The report is empty.";
  if (pdf.size() > kMaxReportBytes) return "The report is too large to save.";
  // The length comes first because std::equal reads as many bytes from pdf as the magic has. Only
  // this prefix is examined, not the rest of the document.
  if (pdf.size() < kPdfMagic.size() ||
      !std::equal(kPdfMagic.begin(), kPdfMagic.end(), pdf.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return "The report is not a PDF.";
  return std::nullopt;
}

// Takes the first non-blank of city and label, else the host. If scrub_engine_name would change
// the chosen text, the whole text is replaced by kUnnamedPlace instead of being used in part.
std::string report_place(const Server& server) {
  std::string_view place = server.host;
  if (server.city && !trim_white_space(*server.city).empty())
    place = *server.city;
  else if (!trim_white_space(server.label).empty())
    place = server.label;
  if (trim_white_space(place).empty() || scrub_engine_name(place) != place)
    return std::string(kUnnamedPlace);
  return std::string(place);
}

// A run started at "2024-05-07T09:30:00Z" with the city "Oslo" gives
// "traffic-report-20240507-0930-oslo.pdf".
std::string report_file_name(const Run& run) {
  return "traffic-report-" + stamp_of(run.started_at) + "-" + slug_of(report_place(run.server)) +
         ".pdf";
}

bool is_email_address(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty() || text.size() > 254) return false;
  // Never a text another program could read as an option.
  if (text.front() == '-') return false;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char ch = utf8_at(text, i);
    if (is_control(ch.cp) || is_white_space(ch.cp)) return false;
    if (ch.len == 1 && kForbiddenInAddress.find(text[i]) != std::string_view::npos) return false;
    i += ch.len;
  }
  auto at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = text.substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos ||
      domain.find('.') == std::string_view::npos || domain.front() == '.')
    return false;
  return text.back() != '.';
}

std::variant<std::vector<std::string>, std::string> parse_recipients(
    const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    std::string_view address = trim_white_space(entry);
    if (!is_email_address(address))
      return "\"" + std::string(address) + "\" is not an email address.";
    bool seen = false;
    for (const auto& k : kept) seen = seen || equal_ignoring_ascii_case(k, address);
    if (!seen) kept.emplace_back(address);
  }
  if (kept.empty()) return std::string("Add at least one email address.");
  if (kept.size() > kMaxRecipients)
    return "Send to " + std::to_string(kMaxRecipients) + " addresses or fewer.";
  return kept;
}

// Line feeds are dropped here, not replaced by a space, so a subject stays on one line.
std::string clean_subject(std::string_view subject) {
  return clean_text(subject, false, kMaxSubjectChars);
}

std::string clean_body(std::string_view body) { return clean_text(body, true, kMaxBodyChars); }

// Works byte by byte, so "é" becomes "%C3%A9" and a space "%20". The "@" stays readable.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        c == '@') {
      out += c;
      continue;
    }
    // Where char is signed, a byte such as 0xC3 is negative and the shift below would index
    // outside hex.
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string mailto_link(const std::vector<std::string>& to, std::string_view subject,
                        std::string_view body) {
  std::string crlf;
  for (char c : body) {
    // Each line feed becomes CR LF before encoding, so "a\nb" ends up as "a%0D%0Ab". The body
    // should hold bare line feeds, as an existing CR would be doubled.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string link = "mailto:";
  for (std::size_t i = 0; i < to.size(); ++i) {
    // This comma separates addresses and stays raw, while percent_encode would escape one inside
    // an address.
    if (i) link += ',';
    link += percent_encode(to[i]);
  }
  return link + "?subject=" + percent_encode(subject) + "&body=" + percent_encode(crlf);
}

// HOME must be absolute, even when XDG_CONFIG_HOME supplies the configuration. The result is only
// a path; nothing here checks that the folder exists.
std::optional<std::filesystem::path> documents_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  const std::filesystem::path h(home);
  if (auto configured = configured_documents(h)) return configured;
  return h / "Documents";
}

std::filesystem::path reports_folder(const std::filesystem::path& documents) {
  return documents / std::string(config::kProductName) / "Reports";
}

std::optional<std::string> write_whole(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A non-zero result is an error number, turned into text for the caller.
  if (const int error = rt::replace_file(path, text, 0666)) return system_text(error);
  return std::nullopt;
}

}  // namespace vantrel::app::reports
