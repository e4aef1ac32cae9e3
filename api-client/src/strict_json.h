#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vantrel::api::detail {

// Parses one JSON value, refusing a key repeated in any object. White space may follow the value,
// nothing else. Gives none on any failure and never says why (the input may hold secrets).
std::optional<nlohmann::json> parse_strict(std::string_view text);

// Parses one JSON object (as parse_strict) and gives none for any other value.
std::optional<nlohmann::json> parse_object(std::string_view text);

// Member readers for a parsed object. A required member that is missing or of another type fails
// the record; an optional one that is missing or null is absent.
enum class Field { Ok, Absent, Bad };
Field get_text(const nlohmann::json& obj, const char* key, std::string& out);
Field get_bool(const nlohmann::json& obj, const char* key, bool& out);
Field get_i64(const nlohmann::json& obj, const char* key, std::int64_t& out);

}  // namespace vantrel::api::detail
