// The one JSON form of every record: a small codec driven by one declaration per record.
//
// A record is declared once with a `Describe<T>` specialization (its name, its fields with key,
// member and presence); a plain enum with `DescribeEnum<E>` (its names in order); an enum with
// data with `DescribeVariant<V>` (its names in order; each alternative is a struct with its own
// `Describe`). Reading, the compact and pretty writers, the value form and the TypeScript type
// all come from that declaration.
//
// The vantrel-protocol library's one error form at its boundary: JsonError, an exception,
// thrown by every reader (its text names the problem and, for a text, the line and column).
// The writers cannot fail.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel {

// The one error of reading a record or a JSON text.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// In-memory JSON tree; objects keep their keys in ascending byte order.
class JsonValue {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  struct Number {
    enum class Type { u64, i64, f64 };
    Type type = Type::u64;
    std::uint64_t u = 0;  // non-negative integers
    std::int64_t i = 0;   // negative integers
    double f = 0;         // every other number
    bool operator==(const Number&) const = default;
  };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : kind_(Kind::boolean), bool_(b) {}
  JsonValue(double d) : kind_(Kind::number) { num_.type = Number::Type::f64, num_.f = d; }
  JsonValue(std::string s) : kind_(Kind::string), str_(std::move(s)) {}
  JsonValue(std::string_view s) : kind_(Kind::string), str_(s) {}
  JsonValue(const char* s) : kind_(Kind::string), str_(s) {}
  JsonValue(Array a) : kind_(Kind::array), arr_(std::move(a)) {}
  JsonValue(Object o) : kind_(Kind::object), obj_(std::move(o)) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) JsonValue(I n) : kind_(Kind::number) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        num_.type = Number::Type::i64, num_.i = n;
        return;
      }
    }
    num_.type = Number::Type::u64, num_.u = static_cast<std::uint64_t>(n);
  }
  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue array() { return JsonValue(Array{}); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_object() const { return kind_ == Kind::object; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_string() const { return kind_ == Kind::string; }
  bool as_bool() const { return bool_; }
  const Number& as_number() const { return num_; }
  const std::string& as_string() const { return str_; }
  const Array& as_array() const { return arr_; }
  Array& as_array() { return arr_; }
  const Object& as_object() const { return obj_; }
  Object& as_object() { return obj_; }

  // Object access; `set` replaces a key that is already there.
  void set(std::string key, JsonValue v) { obj_.insert_or_assign(std::move(key), std::move(v)); }
  const JsonValue* find(std::string_view key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &it->second;
  }
  void push_back(JsonValue v) { arr_.push_back(std::move(v)); }

  bool operator==(const JsonValue& o) const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  Number num_;
  std::string str_;
  Array arr_;
  Object obj_;
};

// A JsonValue as compact text (keys sorted); and a JSON text as a JsonValue (a key given twice
// keeps the last value; the depth limit and trailing-character rules of the records hold).
std::string to_json(const JsonValue& v);
JsonValue parse_json(std::string_view text);

// Shortest round-trip forms: fixed notation for powers of ten -5..15 (f64) and -6..12 (f32),
// otherwise scientific ("1e+16"). Non-finite values give "null".
std::string format_f64(double d);
std::string format_f32(float f);

// ---------------------------------------------------------------------------------------------
// Declarations.

enum class Presence { required, nullable, omit_absent, omit_empty, with_default };

template <class S, class M>
struct FieldDef {
  std::string_view key;
  M S::*member;
  Presence presence;
  M fallback{};  // what an absent key reads as, for fields that have a default
  bool has_default() const {
    return presence == Presence::omit_absent || presence == Presence::omit_empty ||
           presence == Presence::with_default;
  }
};

namespace decl {
// Always written; absent or null fails.
template <class S, class M>
FieldDef<S, M> req(std::string_view key, M S::*m) {
  return {key, m, Presence::required};
}
// std::optional; always written (null for none); absent or null reads as none.
template <class S, class M>
FieldDef<S, M> nullable(std::string_view key, M S::*m) {
  return {key, m, Presence::nullable};
}
// std::optional; left out when none; absent or null reads as none.
template <class S, class M>
FieldDef<S, M> omit_absent(std::string_view key, M S::*m) {
  return {key, m, Presence::omit_absent};
}
// A list left out when empty; absent reads as empty; null fails.
template <class S, class M>
FieldDef<S, M> omit_empty(std::string_view key, M S::*m) {
  return {key, m, Presence::omit_empty};
}
// Always written; absent reads as `value`; null fails.
template <class S, class M>
FieldDef<S, M> with_default(std::string_view key, M S::*m, M value = M{}) {
  return {key, m, Presence::with_default, std::move(value)};
}
}  // namespace decl

enum class Shape { record, struct_variant, unit_variant, newtype_variant };

// Specialized per record (and per alternative of an enum with data):
//   static constexpr std::string_view name;       "Run" or "RunFailure::Timeout"
//   static constexpr Shape shape;                  optional, record by default
//   static constexpr bool deny_unknown;            optional: undeclared keys are refused
//   static constexpr bool read_only;               optional: no writer (carries a secret)
//   static constexpr bool object_only;             optional: no array form (another party's
//                                                  wire record, always an object)
//   static inline const auto fields = std::make_tuple(decl::req(...), ...);
template <class T>
struct Describe;
// Specialized per plain enum: name and `names` (std::array of the JSON names in order).
template <class E>
struct DescribeEnum;
// Specialized per enum with data (a struct with member `value`, a std::variant):
// name and `names` in the order of the variant's alternatives.
template <class V>
struct DescribeVariant;

template <class T>
concept DescribedRecord = requires {
  Describe<T>::fields;
};
template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  DescribeEnum<E>::names;
};
template <class V>
concept DescribedVariant = requires {
  DescribeVariant<V>::names;
};

namespace detail {

struct Pos {
  std::uint32_t line = 0, column = 0;  // 0: not from text
};

// Parsed JSON that keeps duplicate keys and positions, so every reading rule can be applied.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };
  Kind kind = Kind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Pos> key_pos;
  Pos pos, end;
  // An f64 beyond a double's range, kept (as an infinity) so that a reader refuses it only
  // when a field reads it.
  bool out_of_range = false;
};

struct Ctx {
  bool text = false;    // read from JSON text (array bodies of struct variants allowed)
  bool redact = false;  // never echo a value found (records carrying a secret)
};

struct Failure {
  std::string message;
  Pos pos;
};

// Throws JsonError with position. A number beyond a double is refused here unless
// `defer_out_of_range` (the record readers), which leaves that to whoever reads the value.
Node parse_text(std::string_view text, bool defer_out_of_range = false);
Node node_from_value(const JsonValue& v);
JsonError to_error(const Failure& f, bool text);

[[noreturn]] void fail(std::string message, Pos pos);
[[noreturn]] void invalid_type(const Node& n, std::string_view expected, const Ctx& c);
[[noreturn]] void invalid_value(const Node& n, std::string_view expected, const Ctx& c);
[[noreturn]] void unknown_variant(std::string_view name, const std::string_view* names,
                                  std::size_t count, Pos pos, const Ctx& c);
std::string one_of(const std::string_view* names, std::size_t count);
std::string upper_camel(std::string_view name);
std::string snake_case(std::string_view key);

// Compact or pretty writer over one growing buffer.
struct Writer {
  std::string& out;
  bool pretty = false;
  int depth = 0;
  bool first = true;

  void open(char c) {
    out += c;
    ++depth;
    first = true;
  }
  void close(char c) {
    --depth;
    if (pretty && !first) newline();
    out += c;
    first = false;
  }
  void item() {
    if (!first) out += ',';
    first = false;
    if (pretty) newline();
  }
  void key(std::string_view k);
  void newline() {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  }
};

void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_f64(std::string& out, double d);
void write_f32(std::string& out, float f);

std::string ts_string_literal(std::string_view s);

template <class T>
struct Codec;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class Tuple, class F>
void for_each_field(const Tuple& t, F&& f) {
  std::apply(
      [&](const auto&... fs) {
        std::size_t i = 0;
        (f(i++, fs), ...);
      },
      t);
}

template <class T>
constexpr Shape shape_of() {
  if constexpr (requires { Describe<T>::shape; }) return Describe<T>::shape;
  return Shape::record;
}
template <class T>
constexpr bool deny_unknown_of() {
  if constexpr (requires { Describe<T>::deny_unknown; }) return Describe<T>::deny_unknown;
  return false;
}
template <class T>
constexpr bool read_only_of() {
  if constexpr (requires { Describe<T>::read_only; }) return Describe<T>::read_only;
  return false;
}
template <class T>
constexpr bool object_only_of() {
  if constexpr (requires { Describe<T>::object_only; }) return Describe<T>::object_only;
  return false;
}
template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;
}

template <class T>
std::string record_expectation() {
  if constexpr (shape_of<T>() == Shape::struct_variant)
    return "struct variant " + std::string(Describe<T>::name);
  return "struct " + std::string(Describe<T>::name);
}

// --- scalars ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.out += v ? "true" : "false"; }
  static void read(const Node& n, bool& v, const Ctx& c) {
    if (n.kind != Node::Kind::boolean) invalid_type(n, "a boolean", c);
    v = n.b;
  }
  static JsonValue value(bool v) { return JsonValue(v); }
  static std::string ts() { return "boolean"; }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { write_string(w.out, v); }
  static void read(const Node& n, std::string& v, const Ctx& c) {
    if (n.kind != Node::Kind::string) invalid_type(n, "a string", c);
    v = n.s;
  }
  static JsonValue value(const std::string& v) { return JsonValue(v); }
  static std::string ts() { return "string"; }
};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      write_i64(w.out, v);
    else
      write_u64(w.out, v);
  }
  static void read(const Node& n, I& v, const Ctx& c) {
    constexpr auto name = int_name<I>();
    if (n.kind == Node::Kind::u64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        invalid_value(n, name, c);
      v = static_cast<I>(n.u);
    } else if (n.kind == Node::Kind::i64) {
      if constexpr (std::is_signed_v<I>) {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          invalid_value(n, name, c);
        v = static_cast<I>(n.i);
      } else {
        invalid_value(n, name, c);
      }
    } else {
      invalid_type(n, name, c);
    }
  }
  static JsonValue value(I v) { return JsonValue(v); }
  static std::string ts() { return "number"; }
};

// A required float is never written as null (it could not be read back): non-finite gives 0.0.
template <>
struct Codec<double> {
  static void write(Writer& w, double v) { write_f64(w.out, std::isfinite(v) ? v : 0.0); }
  static void read(const Node& n, double& v, const Ctx& c) {
    if (n.out_of_range) fail("number out of range", n.pos);
    if (n.kind == Node::Kind::f64)
      v = n.f;
    else if (n.kind == Node::Kind::u64)
      v = static_cast<double>(n.u);
    else if (n.kind == Node::Kind::i64)
      v = static_cast<double>(n.i);
    else
      invalid_type(n, "f64", c);
  }
  static JsonValue value(double v) { return JsonValue(std::isfinite(v) ? v : 0.0); }
  static std::string ts() { return "number"; }
};

template <>
struct Codec<float> {
  static void write(Writer& w, float v) { write_f32(w.out, std::isfinite(v) ? v : 0.0f); }
  static void read(const Node& n, float& v, const Ctx& c) {
    if (n.out_of_range) fail("number out of range", n.pos);
    double d = 0;
    if (n.kind == Node::Kind::f64)
      d = n.f;
    else if (n.kind == Node::Kind::u64)
      d = static_cast<double>(n.u);
    else if (n.kind == Node::Kind::i64)
      d = static_cast<double>(n.i);
    else
      invalid_type(n, "f32", c);
    // Round to nearest by hand beyond the float range (a plain cast is undefined there):
    // from half an ulp above the largest float on, the nearest value is an infinity.
    constexpr double max = std::numeric_limits<float>::max();
    constexpr double halfway = max + 0x1p103;
    double mag = d < 0 ? -d : d;
    if (mag >= halfway)
      v = d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    else if (mag > max)
      v = d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    else
      v = static_cast<float>(d);
  }
  static JsonValue value(float v) {
    return JsonValue(std::isfinite(v) ? static_cast<double>(v) : 0.0);
  }
  static std::string ts() { return "number"; }
};

template <class T>
bool nonfinite(const T& v) {
  if constexpr (std::is_floating_point_v<T>)
    return !std::isfinite(v);
  else
    return false;
}

// --- containers ------------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (!v || nonfinite(*v))
      w.out += "null";
    else
      Codec<T>::write(w, *v);
  }
  static void read(const Node& n, std::optional<T>& v, const Ctx& c) {
    if (n.kind == Node::Kind::null) {
      v.reset();
      return;
    }
    T inner{};
    Codec<T>::read(n, inner, c);
    v = std::move(inner);
  }
  static JsonValue value(const std::optional<T>& v) {
    if (!v || nonfinite(*v)) return JsonValue();
    return Codec<T>::value(*v);
  }
  static std::string ts() { return Codec<T>::ts() + " | null"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.open('[');
    for (const auto& e : v) {
      w.item();
      Codec<T>::write(w, e);
    }
    w.close(']');
  }
  static void read(const Node& n, std::vector<T>& v, const Ctx& c) {
    if (n.kind != Node::Kind::array) invalid_type(n, "a sequence", c);
    v.clear();
    v.reserve(n.items.size());
    for (const auto& item : n.items) {
      T e{};
      Codec<T>::read(item, e, c);
      v.push_back(std::move(e));
    }
  }
  static JsonValue value(const std::vector<T>& v) {
    JsonValue::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::value(e));
    return JsonValue(std::move(a));
  }
  static std::string ts() {
    auto inner = Codec<T>::ts();
    if (inner.find(' ') != std::string::npos) return "(" + inner + ")[]";
    return inner + "[]";
  }
};

// Text by text id, kept in sorted order; a key given twice keeps the last value.
template <>
struct Codec<std::map<std::string, std::string>> {
  using M = std::map<std::string, std::string>;
  static void write(Writer& w, const M& m) {
    w.open('{');
    for (const auto& [k, v] : m) {
      w.key(k);
      write_string(w.out, v);
    }
    w.close('}');
  }
  static void read(const Node& n, M& m, const Ctx& c) {
    if (n.kind != Node::Kind::object) invalid_type(n, "a map", c);
    m.clear();
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      const auto& [k, v] = n.members[i];
      std::string s;
      Codec<std::string>::read(v, s, c);
      if (!m.emplace(k, std::move(s)).second) fail("duplicate field `" + k + "`", n.key_pos[i]);
    }
  }
  static JsonValue value(const M& m) {
    JsonValue o = JsonValue::object();
    for (const auto& [k, v] : m) o.set(k, JsonValue(v));
    return o;
  }
  static std::string ts() { return "Record<string, string>"; }
};

// --- records ---------------------------------------------------------------------------------

template <class S, class M>
bool field_written(const FieldDef<S, M>& f, const S& s) {
  const M& m = s.*f.member;
  if (f.presence == Presence::omit_absent) {
    if constexpr (IsOptional<M>::value) return m.has_value();
  }
  if (f.presence == Presence::omit_empty) {
    if constexpr (IsVector<M>::value) return !m.empty();
  }
  return true;
}

template <class T>
void write_fields(Writer& w, const T& v) {
  w.open('{');
  for_each_field(Describe<T>::fields, [&](std::size_t, const auto& f) {
    if (!field_written(f, v)) return;
    w.key(f.key);
    Codec<std::remove_cvref_t<decltype(v.*f.member)>>::write(w, v.*f.member);
  });
  w.close('}');
}

template <class T>
JsonValue value_fields(const T& v) {
  JsonValue o = JsonValue::object();
  for_each_field(Describe<T>::fields, [&](std::size_t, const auto& f) {
    if (!field_written(f, v)) return;
    o.set(std::string(f.key),
          Codec<std::remove_cvref_t<decltype(v.*f.member)>>::value(v.*f.member));
  });
  return o;
}

template <class T>
void read_fields(const Node& n, T& v, const Ctx& c) {
  using D = Describe<T>;
  constexpr std::size_t count = field_count<T>();
  if (n.kind == Node::Kind::object) {
    std::array<bool, count> seen{};
    std::set<std::string_view> undeclared;  // a key given twice is refused, declared or not
    for (std::size_t m = 0; m < n.members.size(); ++m) {
      const auto& [key, value] = n.members[m];
      bool matched = false;
      for_each_field(D::fields, [&](std::size_t i, const auto& f) {
        if (matched || f.key != key) return;
        matched = true;
        if (seen[i]) fail("duplicate field `" + key + "`", n.key_pos[m]);
        seen[i] = true;
        Codec<std::remove_cvref_t<decltype(v.*f.member)>>::read(value, v.*f.member, c);
      });
      if (!matched && deny_unknown_of<T>()) {
        std::array<std::string_view, count> keys{};
        for_each_field(D::fields, [&](std::size_t i, const auto& f) { keys[i] = f.key; });
        fail("unknown field `" + key + "`, expected " + one_of(keys.data(), count), n.key_pos[m]);
      }
      if (!matched && !undeclared.insert(key).second)
        fail("duplicate field `" + key + "`", n.key_pos[m]);
    }
    for_each_field(D::fields, [&](std::size_t i, const auto& f) {
      if (seen[i]) return;
      if (!f.has_default() && f.presence != Presence::nullable)
        fail("missing field `" + std::string(f.key) + "`", n.end);
      v.*f.member = f.fallback;
    });
    return;
  }
  if (n.kind == Node::Kind::array && !object_only_of<T>() &&
      (shape_of<T>() == Shape::record || c.text)) {
    for_each_field(D::fields, [&](std::size_t i, const auto& f) {
      if (i < n.items.size()) {
        Codec<std::remove_cvref_t<decltype(v.*f.member)>>::read(n.items[i], v.*f.member, c);
      } else if (f.has_default()) {
        v.*f.member = f.fallback;
      } else {
        fail("invalid length " + std::to_string(n.items.size()) + ", expected " +
                 record_expectation<T>() + " with " + std::to_string(count) +
                 (count == 1 ? " element" : " elements"),
             n.end);
      }
    });
    if (n.items.size() > count) {
      if (c.text) fail("trailing characters", n.items[count].pos);
      fail(
          "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array",
          n.end);
    }
    return;
  }
  invalid_type(n, record_expectation<T>(), c);
}

template <class S, class M>
std::string ts_field(const FieldDef<S, M>& f, bool read_only) {
  std::string out = "  " + std::string(f.key);
  std::string type = Codec<M>::ts();
  bool optional_key = f.presence == Presence::omit_absent || f.presence == Presence::omit_empty ||
                      (read_only && f.presence != Presence::required);
  if (f.presence == Presence::omit_absent) {
    if constexpr (IsOptional<M>::value) type = Codec<typename M::value_type>::ts();
  }
  out += optional_key ? "?: " : ": ";
  if (read_only && f.presence == Presence::omit_absent) type += " | null";
  return out + type + ";\n";
}

template <class T>
std::string ts_fields(bool inline_form) {
  std::string out = "{\n";
  for_each_field(Describe<T>::fields,
                 [&](std::size_t, const auto& f) { out += ts_field(f, read_only_of<T>()); });
  out += "}";
  if (!inline_form) return out;
  // One line: "{ key: T; other: U }".
  std::string r;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      while (i + 1 < out.size() && out[i + 1] == ' ') ++i;
      r += ' ';
    } else {
      r += out[i];
    }
  }
  auto last = r.rfind("; }");
  if (last != std::string::npos) r.replace(last, 3, " }");
  return r;
}

template <DescribedRecord T>
requires(shape_of<T>() == Shape::record) struct Codec<T> {
  static void write(Writer& w, const T& v) { write_fields(w, v); }
  static void read(const Node& n, T& v, const Ctx& c) {
    if constexpr (read_only_of<T>()) {
      // A record that carries a secret never has a value quoted in its errors.
      Ctx redacted = c;
      redacted.redact = true;
      read_fields(n, v, redacted);
    } else {
      read_fields(n, v, c);
    }
  }
  static JsonValue value(const T& v) { return value_fields(v); }
  static std::string ts() { return std::string(Describe<T>::name); }
};

// --- plain enums -----------------------------------------------------------------------------

template <DescribedEnum E>
struct Codec<E> {
  static constexpr const auto& names = DescribeEnum<E>::names;
  static std::string_view name_of(E e) { return names[static_cast<std::size_t>(e)]; }
  static void write(Writer& w, E e) { write_string(w.out, name_of(e)); }
  static E lookup(std::string_view s, Pos pos, const Ctx& c) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<E>(i);
    unknown_variant(s, names.data(), names.size(), pos, c);
  }
  static void read(const Node& n, E& e, const Ctx& c) {
    if (n.kind == Node::Kind::string) {
      e = lookup(n.s, n.pos, c);
    } else if (n.kind == Node::Kind::object) {
      if (n.members.size() != 1)
        fail("invalid length " + std::to_string(n.members.size()) +
                 ", expected map with a single key",
             n.pos);
      e = lookup(n.members[0].first, n.key_pos[0], c);
      if (n.members[0].second.kind != Node::Kind::null)
        invalid_type(n.members[0].second, "unit variant", c);
    } else {
      invalid_type(n, "variant identifier", c);
    }
  }
  static JsonValue value(E e) { return JsonValue(name_of(e)); }
  static std::string ts() { return std::string(DescribeEnum<E>::name); }
  static std::string ts_decl() {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
      out += (i ? " | " : "") + ts_string_literal(names[i]);
    return out;
  }
};

// --- enums with data -------------------------------------------------------------------------

template <DescribedVariant V>
struct Codec<V> {
  using Alts = decltype(V::value);
  static constexpr std::size_t count = std::variant_size_v<Alts>;
  static constexpr const auto& names = DescribeVariant<V>::names;
  static_assert(names.size() == count, "one name per alternative");

  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, Alts>;

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          std::string_view name = names[v.value.index()];
          constexpr Shape s = shape_of<A>();
          if constexpr (s == Shape::unit_variant) {
            write_string(w.out, name);
          } else {
            w.open('{');
            w.key(name);
            if constexpr (s == Shape::newtype_variant) {
              const auto& f = std::get<0>(Describe<A>::fields);
              Codec<std::remove_cvref_t<decltype(alt.*f.member)>>::write(w, alt.*f.member);
            } else {
              write_fields(w, alt);
            }
            w.close('}');
          }
        },
        v.value);
  }

  static JsonValue value(const V& v) {
    return std::visit(
        [&](const auto& alt) -> JsonValue {
          using A = std::remove_cvref_t<decltype(alt)>;
          std::string name(names[v.value.index()]);
          constexpr Shape s = shape_of<A>();
          if constexpr (s == Shape::unit_variant) {
            return JsonValue(name);
          } else {
            JsonValue o = JsonValue::object();
            if constexpr (s == Shape::newtype_variant) {
              const auto& f = std::get<0>(Describe<A>::fields);
              o.set(name,
                    Codec<std::remove_cvref_t<decltype(alt.*f.member)>>::value(alt.*f.member));
            } else {
              o.set(name, value_fields(alt));
            }
            return o;
          }
        },
        v.value);
  }

  static std::size_t lookup(std::string_view s, Pos pos, const Ctx& c) {
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == s) return i;
    unknown_variant(s, names.data(), count, pos, c);
  }

  template <std::size_t I = 0>
  static void read_alt(std::size_t index, const Node* body, const Node& whole, V& v, const Ctx& c) {
    if constexpr (I < count) {
      if (index != I) return read_alt<I + 1>(index, body, whole, v, c);
      using A = Alt<I>;
      A alt{};
      constexpr Shape s = shape_of<A>();
      if (body == nullptr) {  // bare name
        if constexpr (s == Shape::struct_variant) {
          fail("invalid type: unit variant, expected struct variant " +
                   std::string(Describe<A>::name),
               whole.pos);
        } else if constexpr (s == Shape::newtype_variant) {
          fail("invalid type: unit variant, expected newtype variant " +
                   std::string(Describe<A>::name),
               whole.pos);
        }
      } else if constexpr (s == Shape::unit_variant) {
        if (body->kind != Node::Kind::null) invalid_type(*body, "unit variant", c);
      } else if constexpr (s == Shape::newtype_variant) {
        const auto& f = std::get<0>(Describe<A>::fields);
        Codec<std::remove_cvref_t<decltype(alt.*f.member)>>::read(*body, alt.*f.member, c);
      } else {
        read_fields(*body, alt, c);
      }
      v.value = std::move(alt);
    }
  }

  static void read(const Node& n, V& v, const Ctx& c) {
    if (n.kind == Node::Kind::string) {
      read_alt(lookup(n.s, n.pos, c), nullptr, n, v, c);
    } else if (n.kind == Node::Kind::object) {
      if (n.members.size() != 1)
        fail("invalid length " + std::to_string(n.members.size()) +
                 ", expected map with a single key",
             n.members.size() > 1 ? n.key_pos[1] : n.pos);
      read_alt(lookup(n.members[0].first, n.key_pos[0], c), &n.members[0].second, n, v, c);
    } else {
      invalid_type(n, "variant identifier", c);
    }
  }

  static std::string ts() { return std::string(DescribeVariant<V>::name); }

  template <std::size_t I = 0>
  static void ts_alts(std::string& out) {
    if constexpr (I < count) {
      using A = Alt<I>;
      out += I ? "\n  | " : "\n  | ";
      std::string name(names[I]);
      constexpr Shape s = shape_of<A>();
      if constexpr (s == Shape::unit_variant) {
        out += ts_string_literal(name);
      } else if constexpr (s == Shape::newtype_variant) {
        using M = std::remove_cvref_t<decltype(std::declval<A>().*
                                               std::get<0>(Describe<A>::fields).member)>;
        out += "{ " + name + ": " + Codec<M>::ts() + " }";
      } else {
        out += "{ " + name + ": " + ts_fields<A>(true) + " }";
      }
      ts_alts<I + 1>(out);
    }
  }
  static std::string ts_decl() {
    std::string out;
    ts_alts(out);
    return out;
  }
};

template <class T>
T read_node(const Node& n, const Ctx& c) {
  T v{};
  Codec<T>::read(n, v, c);
  return v;
}

template <class T>
constexpr bool redact_of() {
  if constexpr (DescribedRecord<T>)
    return read_only_of<T>();
  else
    return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The operations of every record.

template <class T>
concept Writable = !detail::read_only_of<T>();

// Appends the compact form.
template <Writable T>
void serialize(const T& v, std::string& out) {
  detail::Writer w{out};
  detail::Codec<T>::write(w, v);
}

// The compact form as one text (command replies, channel messages, stored documents).
template <Writable T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  serialize(v, out);
  return out;
}
template <Writable T>
std::string ipc_body(const T& v) {
  return to_json(v);
}

// The pretty form: two spaces per level, ": " after a key, no final line end.
template <Writable T>
void serialize_pretty(const T& v, std::string& out) {
  detail::Writer w{out, true};
  detail::Codec<T>::write(w, v);
}

// The value form: sorted keys, 32-bit floats widened, non-finite optional values null.
template <Writable T>
JsonValue to_value(const T& v) {
  return detail::Codec<T>::value(v);
}

// Reads a record from JSON text; errors carry line and column.
template <class T>
T from_json(std::string_view text) {
  detail::Node n = detail::parse_text(text, true);
  detail::Ctx c{true, detail::redact_of<T>()};
  try {
    return detail::read_node<T>(n, c);
  } catch (const detail::Failure& f) {
    throw detail::to_error(f, true);
  }
}

// Reads a record from an already parsed value (command arguments).
template <class T>
T from_value(const JsonValue& v) {
  detail::Node n = detail::node_from_value(v);
  detail::Ctx c{false, detail::redact_of<T>()};
  try {
    return detail::read_node<T>(n, c);
  } catch (const detail::Failure& f) {
    throw detail::to_error(f, false);
  }
}

// The JSON name of a plain enum value, and the value a name stands for (exact match; any other
// text is refused with the unknown-variant error listing the names).
template <DescribedEnum E>
std::string_view enum_name(E e) {
  return detail::Codec<E>::name_of(e);
}
template <DescribedEnum E>
E enum_from_name(std::string_view name) {
  try {
    return detail::Codec<E>::lookup(name, {}, {});
  } catch (const detail::Failure& f) {
    throw detail::to_error(f, false);
  }
}

// Key matcher of a record: the field's index, none for an undeclared key that is skipped;
// a record that refuses undeclared keys throws "unknown field `{}`, expected {}".
template <DescribedRecord T>
std::optional<std::size_t> visit_field(std::string_view key) {
  std::optional<std::size_t> found;
  constexpr std::size_t count = detail::field_count<T>();
  std::array<std::string_view, count> keys{};
  detail::for_each_field(Describe<T>::fields, [&](std::size_t i, const auto& f) {
    keys[i] = f.key;
    if (!found && f.key == key) found = i;
  });
  if (!found && detail::deny_unknown_of<T>())
    throw JsonError("unknown field `" + std::string(key) + "`, expected " +
                    detail::one_of(keys.data(), count));
  return found;
}

// Name matcher of an enum: the variant's index, or "unknown variant `{}`, expected {}".
template <class E>
requires(DescribedEnum<E> || DescribedVariant<E>) std::size_t visit_variant(std::string_view name) {
  const auto& names = []() -> const auto& {
    if constexpr (DescribedEnum<E>)
      return DescribeEnum<E>::names;
    else
      return DescribeVariant<E>::names;
  }
  ();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  try {
    detail::unknown_variant(name, names.data(), names.size(), {}, {});
  } catch (const detail::Failure& f) {
    throw detail::to_error(f, false);
  }
}

// One-line description for diagnostics: records as `Name { field: value, ... }` with snake_case
// field names, enum values by their UpperCamelCase names, optionals as None / Some(...).
template <class T>
std::string debug_description(const T& v);

namespace detail {
template <class T>
void describe(std::string& out, const T& v);

template <class T>
void describe_fields(std::string& out, const T& v) {
  if constexpr (field_count<T>() == 0) return;
  out += " { ";
  for_each_field(Describe<T>::fields, [&](std::size_t i, const auto& f) {
    if (i) out += ", ";
    out += snake_case(f.key);
    out += ": ";
    describe(out, v.*f.member);
  });
  out += " }";
}

template <class T>
void describe(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    out += std::isfinite(v) ? format_f64(v) : (std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf"));
  } else if constexpr (std::is_same_v<T, float>) {
    out += std::isfinite(v) ? format_f32(v) : (std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf"));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      describe(out, *v);
      out += ")";
    }
  } else if constexpr (IsVector<T>::value) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      describe(out, v[i]);
    }
    out += "]";
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out += "{";
    bool first = true;
    for (const auto& [k, e] : v) {
      out += first ? "" : ", ";
      first = false;
      write_string(out, k);
      out += ": ";
      write_string(out, e);
    }
    out += "}";
  } else if constexpr (DescribedEnum<T>) {
    out += upper_camel(DescribeEnum<T>::names[static_cast<std::size_t>(v)]);
  } else if constexpr (DescribedVariant<T>) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          out += upper_camel(DescribeVariant<T>::names[v.value.index()]);
          if constexpr (shape_of<A>() == Shape::newtype_variant) {
            out += "(";
            describe(out, alt.*std::get<0>(Describe<A>::fields).member);
            out += ")";
          } else {
            describe_fields(out, alt);
          }
        },
        v.value);
  } else {
    out += Describe<T>::name;
    describe_fields(out, v);
  }
}
}  // namespace detail

template <class T>
std::string debug_description(const T& v) {
  std::string out;
  detail::describe(out, v);
  return out;
}

// TypeScript declaration of a described type: "export interface X {...}" or "export type X = ...".
template <class T>
std::string ts_declaration() {
  if constexpr (DescribedRecord<T>) {
    return "export interface " + std::string(Describe<T>::name) + " " +
           detail::ts_fields<T>(false) + "\n";
  } else if constexpr (DescribedEnum<T>) {
    return "export type " + std::string(DescribeEnum<T>::name) + " = " +
           detail::Codec<T>::ts_decl() + ";\n";
  } else {
    return "export type " + std::string(DescribeVariant<T>::name) + " =" +
           detail::Codec<T>::ts_decl() + ";\n";
  }
}

}  // namespace vantrel
