/*
 * Reads a JSON server directory and turns its entries into Server records, in two stages of
 * different strictness. deserialize_list checks structure, and one malformed entry refuses the
 * whole document. directory_entry_to_server is lenient: only a missing host drops an entry, while
 * other unusable values become a default or stay empty. Ports and line rates keep their raw JSON
 * form between the stages, and entry_number then reads them whether they came as numbers or as
 * text.
 */
#include "app/servers/directory_entry.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "vantrel-protocol/text.h"

namespace vantrel::app {
namespace {

using detail::Node;

constexpr std::uint16_t kDefaultPort = 5201;
constexpr std::size_t kMaxOptionsChars = 200;
constexpr std::uint32_t kPortRangeLimit = 1000;  // a range end must lie less than this above

// Blank text is treated the same as absent text.
std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Counts decoded characters, not bytes: 200 pass and the 201st fails, however many bytes each one
// takes.
bool usable_options(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = utf8_at(s, i);
    i += ch.len;
    if (is_control(ch.cp)) return false;
    if (++chars > kMaxOptionsChars) return false;
  }
  return true;
}

// --- numbers ---------------------------------------------------------------------------------

// A run of ASCII digits and dots as a decimal number; nothing when it is not one ("1.2.3", ".").
std::optional<double> decimal_run(std::string_view run) {
  double d = 0;
  const char* b = run.data();
  const char* e = run.data() + run.size();
  auto r = std::from_chars(b, e, d, std::chars_format::fixed);
  // Checked before the range error, since from_chars sets the pointer past the matched text even
  // when the value does not fit. "1.2.3" stops at the second dot and is refused here.
  if (r.ptr != e) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Without an exponent only a long run of digits overflows; a run like 0.000…1 underflows.
    for (char c : run) {
      // Only digits before the dot decide: a nonzero one there means overflow, otherwise the value
      // was too small and becomes 0.
      if (c == '.') break;
      if (c != '0') return std::numeric_limits<double>::infinity();
    }
    return 0.0;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

// Truncates toward zero: negative values give 0, values past 64 bits the largest value.
std::uint64_t saturating_u64(double d) {
  // Written as a negation so that NaN gives 0 as well.
  if (!(d > 0)) return 0;
  // This is 2^64, the first double that does not fit; casting it or anything larger would be
  // undefined.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::uint16_t port_of(const DirectoryEntry& entry) {
  if (!entry.port) return kDefaultPort;
  auto n = entry_number(*entry.port);
  if (!n) return kDefaultPort;
  // Fractions are cut, so 5201.9 gives 5201. Zero, negatives and values such as 70000 fall back to
  // the default port.
  std::uint64_t p = saturating_u64(*n);
  if (p < 1 || p > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(p);
}

// A u16 in decimal: an optional "+", then ASCII digits only.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  // from_chars does not accept a leading "+", so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches digits that do not fit in 16 bits, such as "65536".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only text can hold a range. With "5201-5210" the start comes from port_of, which reads the
// leading digits, and this gives 5210. From 5201 an end of 6200 is accepted, while 6201 is exactly
// 1000 above and refused.
std::optional<std::uint16_t> port_max_of(const DirectoryEntry& entry, std::uint16_t port) {
  if (!entry.port || !entry.port->is_string()) return std::nullopt;
  const std::string& text = entry.port->as_string();
  auto dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto end = parse_u16(trim_white_space(std::string_view(text).substr(dash + 1)));
  if (!end || *end <= port || static_cast<std::uint32_t>(*end - port) >= kPortRangeLimit)
    return std::nullopt;
  return end;
}

std::optional<std::uint32_t> line_rate_of(const DirectoryEntry& entry) {
  if (!entry.gbps) return std::nullopt;
  auto n = entry_number(*entry.gbps);
  if (!n) return std::nullopt;
  // Gbit/s to Mbit/s, cut to a whole number: "2.5" gives 2500, while 0.0005 gives 0 and so counts
  // as unknown.
  double mbps = *n * 1000.0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t rate = 0;
  // The cap comes before the cast, which would be undefined for a value outside the 32-bit range,
  // infinity included.
  if (mbps >= kMax) {
    rate = std::numeric_limits<std::uint32_t>::max();
  } else if (mbps > 0) {
    rate = static_cast<std::uint32_t>(mbps);
  }
  if (rate == 0) return std::nullopt;
  return rate;
}

// --- reading the document --------------------------------------------------------------------

// Thrown inside reading to refuse the whole document.
struct Refused {};

JsonValue to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return JsonValue();
    case Node::Kind::boolean:
      return JsonValue(n.b);
    case Node::Kind::u64:
      return JsonValue(n.u);
    case Node::Kind::i64:
      return JsonValue(n.i);
    case Node::Kind::f64:
      return JsonValue(n.f);
    case Node::Kind::string:
      return JsonValue(n.s);
    case Node::Kind::array: {
      JsonValue::Array a;
      a.reserve(n.items.size());
      for (const auto& e : n.items) a.push_back(to_value(e));
      return JsonValue(std::move(a));
    }
    case Node::Kind::object: {
      JsonValue o = JsonValue::object();
      for (const auto& [k, e] : n.members) o.set(k, to_value(e));
      return o;
    }
  }
  return JsonValue();
}

// The order is also the column order of entries written as arrays, and `count` must stay last: it
// sizes `seen` and sets the required array length.
enum class Field { host, port, country, city, sponsor, gbps, options, count };

struct Spelling {
  std::string_view key;
  Field field;
};

// Matching is exact, including case: "host" and "IP/HOST" are known, "Host" is not. Several
// spellings may lead to one field.
constexpr Spelling kSpellings[] = {
    {"host", Field::host},        {"IP/HOST", Field::host},    {"ip", Field::host},
    {"port", Field::port},        {"PORT", Field::port},       {"country", Field::country},
    {"COUNTRY", Field::country},  {"city", Field::city},       {"SITE", Field::city},
    {"site", Field::city},        {"sponsor", Field::sponsor}, {"PROVIDER", Field::sponsor},
    {"provider", Field::sponsor}, {"gbps", Field::gbps},       {"GB/S", Field::gbps},
    {"gbs", Field::gbps},         {"speed", Field::gbps},      {"options", Field::options},
    {"OPTIONS", Field::options},
};

std::optional<Field> field_of(std::string_view key) {
  for (const auto& s : kSpellings) {
    if (s.key == key) return s.field;
  }
  return std::nullopt;
}

// Null means absent, but any other kind that is not a string refuses the whole document, not just
// this entry.
std::optional<std::string> text_field(const Node& n) {
  if (n.kind == Node::Kind::null) return std::nullopt;
  if (n.kind != Node::Kind::string) throw Refused{};
  return n.s;
}

// Accepts any kind without complaint; entry_number later gives nothing for those it cannot read.
std::optional<JsonValue> any_field(const Node& n) {
  if (n.kind == Node::Kind::null) return std::nullopt;
  return to_value(n);
}

void fill(DirectoryEntry& e, Field f, const Node& n) {
  switch (f) {
    case Field::host:
      e.host = text_field(n);
      break;
    case Field::port:
      e.port = any_field(n);
      break;
    case Field::country:
      e.country = text_field(n);
      break;
    case Field::city:
      e.city = text_field(n);
      break;
    case Field::sponsor:
      e.sponsor = text_field(n);
      break;
    case Field::gbps:
      e.gbps = any_field(n);
      break;
    case Field::options:
      e.options = text_field(n);
      break;
    case Field::count:
      break;
  }
}

// Takes an object with known spellings, ignoring unknown keys, or an array of exactly seven values
// in Field order.
DirectoryEntry read_entry(const Node& n) {
  DirectoryEntry e;
  if (n.kind == Node::Kind::object) {
    // Indexed by field and not by key, so "host" and "ip" in one entry clash just as two "host"
    // keys do.
    std::array<bool, static_cast<std::size_t>(Field::count)> seen{};
    for (const auto& [key, value] : n.members) {
      auto f = field_of(key);
      if (!f) continue;
      auto& was = seen[static_cast<std::size_t>(*f)];
      // A key given twice counts even when one of them is null.
      if (was) throw Refused{};
      was = true;
      fill(e, *f, value);
    }
    return e;
  }
  if (n.kind == Node::Kind::array && n.items.size() == static_cast<std::size_t>(Field::count)) {
    for (std::size_t i = 0; i < n.items.size(); ++i) fill(e, static_cast<Field>(i), n.items[i]);
    return e;
  }
  throw Refused{};
}

}  // namespace

// Nothing means the document was refused; an empty array is valid and gives an empty list.
std::optional<std::vector<DirectoryEntry>> DirectoryEntry::deserialize_list(std::string_view body) {
  Node doc;
  try {
    doc = detail::parse_text(body);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  if (doc.kind != Node::Kind::array) return std::nullopt;
  std::vector<DirectoryEntry> out;
  out.reserve(doc.items.size());
  try {
    for (const auto& item : doc.items) out.push_back(read_entry(item));
  } catch (const Refused&) {
    return std::nullopt;
  }
  return out;
}

// Text is read up to the first character that is neither a digit nor a dot: "10 Gb" gives 10 and
// "5201-5210" gives 5201. A sign stops it at once, so "-5" gives nothing, while the JSON number -5
// is returned as it is.
std::optional<double> entry_number(const JsonValue& value) {
  if (value.kind() == JsonValue::Kind::number) {
    const auto& n = value.as_number();
    switch (n.type) {
      case JsonValue::Number::Type::u64:
        return static_cast<double>(n.u);
      case JsonValue::Number::Type::i64:
        return static_cast<double>(n.i);
      case JsonValue::Number::Type::f64:
        return n.f;
    }
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view t = trim_white_space(value.as_string());
  std::size_t run = 0;
  while (run < t.size() && ((t[run] >= '0' && t[run] <= '9') || t[run] == '.')) ++run;
  if (run == 0) return std::nullopt;
  return decimal_run(t.substr(0, run));
}

std::optional<Server> directory_entry_to_server(const DirectoryEntry& entry,
                                                ServerProvenance provenance) {
  auto host = trimmed_text(entry.host);
  if (!host) return std::nullopt;

  Server s;
  s.host = *host;
  s.port = port_of(entry);
  // Needs s.port to be set already, as the range end is checked against it.
  s.port_max = port_max_of(entry, s.port);
  // A port has at most five digits, so the conversion cannot run out of room.
  char digits[8];
  auto written = std::to_chars(digits, digits + sizeof digits, s.port);
  s.id = s.host + ":" + std::string(digits, written.ptr);
  s.country = trimmed_text(entry.country);
  s.city = trimmed_text(entry.city);
  s.sponsor = trimmed_text(entry.sponsor);
  s.label = s.city ? *s.city : s.host;
  s.line_rate_mbps = line_rate_of(entry);
  // Options that are too long or hold a control character are left out whole, not shortened.
  if (auto options = trimmed_text(entry.options); options && usable_options(*options)) {
    s.listed_options = std::move(options);
  }
  s.listed_support = std::nullopt;
  s.provenance = provenance;
  return s;
}

// Keeps the directory's order and any duplicates; only entries without a host are missing from the
// result.
std::vector<Server> directory_servers(const std::vector<DirectoryEntry>& entries,
                                      ServerProvenance provenance) {
  std::vector<Server> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (auto s = directory_entry_to_server(e, provenance)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace vantrel::app
