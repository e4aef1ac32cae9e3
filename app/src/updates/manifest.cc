/*
 * Reads the update manifest to decide whether it offers a newer version for this platform and
 * whether the current version must be updated by a deadline. Versions are ordered by
 * compare_versions, which gives nothing when either text is not a version. Times become a
 * ZonedTime, which keeps the offset and the fraction's digits beside the instant so that both
 * printed forms can use them. available_update_json then writes the update and its deadline as
 * JSON.
 */
#include "app/updates/manifest.h"

#include <fmt/format.h>
#include <charconv>

#include "config/built_config.h"
#include "runtime/log_line.h"

namespace vantrel::app::updates {
namespace {

using namespace std::chrono;

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
  return ec == std::errc() && p == s.data() + at + n;
}

std::optional<config::SemVer> parse_version(std::string_view text) {
  try {
    return config::SemVer::parse(text);
  } catch (const config::ConfigError&) {
    return std::nullopt;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers: numbers by value and below words, words by their bytes, a shorter
// list that is a prefix of the longer one first.
int compare_identifiers(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    auto ia = a.substr(0, a.find('.'));
    auto ib = b.substr(0, b.find('.'));
    bool na = all_digits(ia), nb = all_digits(ib);
    int c = 0;
    if (na && nb) {
      // Lengths are compared first, so no number is too long to handle: 9 is shorter than 10 and
      // therefore smaller. Equal lengths compare digit by digit.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    // The last identifier has no dot after it, so its size plus one would pass the end; min holds
    // it back.
    a.remove_prefix(std::min(a.size(), ia.size() + 1));
    b.remove_prefix(std::min(b.size(), ib.size() + 1));
  }
  return 0;
}

std::string text_or_empty(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<ZonedTime> ZonedTime::parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least one for the zone make 20. The length is
  // tested first, so the fixed positions can be read.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  ZonedTime out;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return std::nullopt;
    // Kept as text with all its digits; only the first nine go into instant.
    out.fraction = std::string(s.substr(at + 1, end - at - 1));
    at = end;
  }
  if (at == s.size()) return std::nullopt;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
  } else {
    int oh, om;
    if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || !digits(s, at + 1, 2, oh) ||
        s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // A time of 10:00 with +02:00 gives 120 here and an instant of 08:00 UTC below.
    out.offset_minutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A second of 60 is let through, as leap seconds need, and rolls into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::string nanos = out.fraction.substr(0, 9);
  // Padded on the right to make nanoseconds: a fraction of 5 becomes 500000000.
  nanos.resize(9, '0');
  std::int64_t ns = 0;
  std::from_chars(nanos.data(), nanos.data() + 9, ns);
  auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(ns);
  out.instant = time_point_cast<system_clock::duration>(local - minutes(out.offset_minutes));
  return out;
}

std::string ZonedTime::rfc3339() const {
  auto local = instant + minutes(offset_minutes);
  // floor rounds towards the past, so times before the epoch also land on the right day.
  auto day_point = floor<days>(local);
  year_month_day date(day_point);
  hh_mm_ss tod(floor<seconds>(local - day_point));
  // The fraction comes from the stored text, not from instant; offsets are whole minutes, so it is
  // the same in every zone. Trailing zeros go: 500 prints as .5 and 000 as nothing.
  std::string frac = fraction;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (!frac.empty()) out += "." + frac;
  if (offset_minutes == 0) return out + "Z";
  int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
}

std::string ZonedTime::display() const {
  auto local = instant + minutes(offset_minutes);
  auto day_point = floor<days>(local);
  year_month_day date(day_point);
  hh_mm_ss tod(floor<seconds>(local - day_point));
  // Unlike in rfc3339, one digit of the fraction always stays, the hour is not padded and UTC is
  // written as an offset, as in 9:05:00.0 +00:00:00.
  std::string frac = fraction;
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  if (frac.empty()) frac = "0";
  int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count(), frac, offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  auto core =
      std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch);
  if (core != 0) return core < 0 ? -1 : 1;
  // A pre-release comes before its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(va->pre, vb->pre); c != 0) return c;
  // Build text breaks the remaining tie, so 1.2.0+5 comes after 1.2.0 and read_manifest offers it
  // to a 1.2.0 copy.
  if (va->build.empty() != vb->build.empty()) return va->build.empty() ? -1 : 1;
  return compare_identifiers(va->build, vb->build);
}

std::variant<std::optional<FoundUpdate>, std::string> read_manifest(const std::string& body,
                                                                    std::string_view current,
                                                                    std::string_view platform) {
  // With exceptions switched off, bad JSON gives a discarded value that is tested below.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string("the update manifest is not JSON");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return std::string("the update manifest names no version");
  std::string v = version->get<std::string>();
  auto order = compare_versions(v, current);
  if (!order) return "the update manifest's version " + v + " is not a version";
  // Settled before the package is looked up, so a manifest that is not newer gives no update and
  // no error, even if it lacks a package for this platform.
  if (*order <= 0) return std::optional<FoundUpdate>();
  FoundUpdate found;
  found.version = v;
  found.notes = text_or_empty(doc, "notes");
  // An unreadable or missing date leaves this empty and does not refuse the update.
  found.date = ZonedTime::parse(text_or_empty(doc, "pub_date"));
  // Without a platforms object, the url and signature are read from the top level.
  const nlohmann::json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
    auto mine = platforms->find(std::string(platform));
    if (mine == platforms->end() || !mine->is_object())
      return "the update manifest has no package for " + std::string(platform);
    entry = &*mine;
  }
  found.url = text_or_empty(*entry, "url");
  found.signature = text_or_empty(*entry, "signature");
  if (found.url.empty() || found.signature.empty())
    return "the update manifest has no package for " + std::string(platform);
  // Moved only now, because entry points into doc and is read just above.
  found.manifest = std::move(doc);
  return std::optional<FoundUpdate>(std::move(found));
}

std::optional<ZonedTime> required_by(const nlohmann::json& manifest, std::string_view current) {
  if (!manifest.is_object()) return std::nullopt;
  auto required = manifest.find("required");
  if (required == manifest.end() || !required->is_object()) return std::nullopt;
  auto minimum = required->find("minimum_version");
  auto by = required->find("by");
  // An absent key means no requirement and is not logged; a pair that is present but unreadable
  // gets the warning below.
  if (minimum == required->end() || by == required->end()) return std::nullopt;
  std::optional<int> order;
  std::optional<ZonedTime> deadline;
  if (minimum->is_string() && by->is_string()) {
    order = compare_versions(current, minimum->get<std::string>());
    deadline = ZonedTime::parse(by->get<std::string>());
  }
  if (!order || !deadline) {
    rt::log_event(spdlog::level::warn, "vantrel_lib::updates",
                  "the update manifest's required entry could not be read; ignoring it", {});
    return std::nullopt;
  }
  // A current version of 1.4.0 with a minimum of 1.5.0 gives -1, so the deadline applies; equal
  // versions give 0 and none. The clock is not consulted, so a deadline that has passed is
  // returned too.
  if (*order < 0) return deadline;
  return std::nullopt;
}

std::string available_update_json(const FoundUpdate& update,
                                  const std::optional<ZonedTime>& deadline) {
  // ordered_json keeps the keys in the order they are set. A missing date or deadline is written
  // as null, so all four keys are present.
  nlohmann::ordered_json j;
  j["version"] = update.version;
  j["notes"] = update.notes;
  j["date"] = update.date ? nlohmann::ordered_json(update.date->display()) : nullptr;
  j["requiredBy"] = deadline ? nlohmann::ordered_json(deadline->rfc3339()) : nullptr;
  return j.dump();
}

}  // namespace vantrel::app::updates
