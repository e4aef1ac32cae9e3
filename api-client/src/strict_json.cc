/*
 * Parses JSON without exceptions and refuses repeated keys, which the library alone would accept
 * by keeping one of them. The getters then read single members and report Ok, Absent or Bad,
 * writing to out only on Ok.
 */
#include "strict_json.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace vantrel::api::detail {

std::optional<nlohmann::json> parse_strict(std::string_view text) {
  // One set per open object, so a key may recur at another depth: {"a":{"a":1}} passes and
  // {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    // True keeps the parsed value; returning false would drop it from the result.
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watch,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parse_object(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

namespace {
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Field get_text(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* m = member(obj, key);
  if (!m) return Field::Absent;
  if (!m->is_string()) return Field::Bad;
  out = m->get<std::string>();
  return Field::Ok;
}

Field get_bool(const nlohmann::json& obj, const char* key, bool& out) {
  const auto* m = member(obj, key);
  if (!m) return Field::Absent;
  if (!m->is_boolean()) return Field::Bad;
  out = m->get<bool>();
  return Field::Ok;
}

Field get_i64(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  const auto* m = member(obj, key);
  if (!m) return Field::Absent;
  // The parser stores a non-negative integer as unsigned and counts that as an integer too, so
  // this branch takes the negative ones.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<std::int64_t>();
    return Field::Ok;
  }
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    // 9223372036854775807 is the largest accepted; one more would not fit the signed result.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Field::Bad;
    out = static_cast<std::int64_t>(u);
    return Field::Ok;
  }
  return Field::Bad;
}

}  // namespace vantrel::api::detail
