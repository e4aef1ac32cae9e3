/*
 * Reads JSON text into Node trees and writes values back as JSON text. Parser makes one pass and
 * notes a line and column on each node, so later complaints about a type or value can point at the
 * source. Inside, errors travel as a thrown Failure: parse_text turns its own into JsonError,
 * while helpers such as invalid_type leave that to their caller. parse_json moves a Node tree into
 * a JsonValue, and node_from_value goes the other way without positions. The write functions
 * append to a string the caller owns.
 */
#include "vantrel-protocol/json.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "vantrel-protocol/text.h"

namespace vantrel {
namespace detail {

namespace {

// Arrays and objects share this limit. The outermost container is checked at depth 0, so 128
// nested levels pass and the 129th fails. Each level costs stack in parse_value, so the limit
// bounds the recursion.
constexpr int kMaxDepth = 128;

// --- number formatting -----------------------------------------------------------------------

// Renders the shortest scientific digits of std::to_chars in the dialect's fixed or scientific
// form. `lo`..`hi` is the range of decimal exponents written in fixed notation.
template <class F>
void format_float(std::string& out, F v, int lo, int hi) {
  // JSON has no spelling for NaN or infinity, so both become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero keeps its sign and its ".0", so parse_number reads it back as a float and not as an
  // integer.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // The shortest form of a double needs at most 24 characters and 17 digits, so neither this
  // buffer nor digit_buf can overflow and res.ec needs no test.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_at = sci.find('e');
  char digit_buf[32];
  std::size_t digit_count = 0;
  // Drops the point and keeps the bare digits: 1234.5 arrives as "1.2345e+03" and gives the digits
  // "12345" with exponent 3.
  for (char ch : sci.substr(0, e_at))
    if (ch != '.') digit_buf[digit_count++] = ch;
  std::string_view digits(digit_buf, digit_count);
  int exp = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  bool exp_negative = exp_text.front() == '-';
  // to_chars always writes a sign before the exponent, but from_chars does not accept a "+", so
  // the sign is split off first.
  exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  if (negative) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp >= lo && exp <= hi) {
    // Below one: 0.00012 has digits "12" and exponent -4, so three zeros follow "0." before the
    // digits.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      // A whole number: 1500 has digits "15" and exponent 3, so two zeros are appended. The ".0"
      // keeps it recognizable as a float.
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "12345" with exponent 3 splits after four digits into
      // 1234.5.
      out.append(digits.substr(0, static_cast<std::size_t>(exp + 1)));
      out += '.';
      out.append(digits.substr(static_cast<std::size_t>(exp + 1)));
    }
    return;
  }
  // Scientific form, always with a sign and without leading zeros in the exponent: 1.5e300 becomes
  // "1.5e+300". A single digit gets no point, as in "1e-7".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  char exp_buf[8];
  auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exp < 0 ? -exp : exp);
  out.append(exp_buf, r.ptr);
}

// --- text parsing ----------------------------------------------------------------------------

class Parser {
 public:
  // Keeps only a view, so the text has to outlive the parser.
  Parser(std::string_view t, bool defer_out_of_range)
      : text_(t), defer_out_of_range_(defer_out_of_range) {}

  // Accepts exactly one value with optional white space around it; "1 2" fails at the 2.
  Node parse_document() {
    skip_ws();
    Node n = parse_value(0);
    skip_ws();
    if (at_ < text_.size()) fail("trailing characters", pos());
    return n;
  }

 private:
  std::string_view text_;
  bool defer_out_of_range_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
  // Byte index where the current line begins. Only skip_ws moves it, which is enough because
  // parse_string refuses a raw newline inside a string.
  std::size_t line_start_ = 0;

  // Line and column count from 1, and the column counts bytes, so a two-byte character moves it by
  // two.
  Pos pos() const { return {line_, static_cast<std::uint32_t>(at_ - line_start_ + 1)}; }
  Pos pos_at_end() const {
    // Reported where the reader stopped, on the last character read.
    return {line_, static_cast<std::uint32_t>(at_ - line_start_)};
  }
  bool eof() const { return at_ >= text_.size(); }
  // Does not check the bounds, so callers test eof() first.
  char peek() const { return text_[at_]; }

  // Accepts just the four JSON white-space characters. A "\r" is skipped without starting a line,
  // so "\r\n" counts once.
  void skip_ws() {
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '\n') {
        ++at_;
        ++line_;
        line_start_ = at_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++at_;
      } else {
        break;
      }
    }
  }

  [[noreturn]] void eof_fail(std::string_view what) { fail(std::string(what), pos_at_end()); }

  // The comparison up front settles the normal case; the loop runs only on a mismatch, to place
  // the error. For null, "nul" at the end of the text reports EOF, while "nuxl" reports "expected
  // ident" at the x. at_ is moved first because pos() reads it.
  void expect_literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (at_ + i >= text_.size()) {
          at_ = text_.size();
          eof_fail("EOF while parsing a value");
        }
        if (text_[at_ + i] != word[i]) {
          at_ += i;
          fail("expected ident", pos());
        }
      }
    }
    at_ += word.size();
  }

  Node parse_value(int depth) {
    if (eof()) eof_fail("EOF while parsing a value");
    Node n;
    n.pos = pos();
    char c = peek();
    switch (c) {
      case 'n':
        // A fresh Node already stands for null, so only the spelling is checked.
        expect_literal("null");
        break;
      case 't':
        expect_literal("true");
        n.kind = Node::Kind::boolean;
        n.b = true;
        break;
      case 'f':
        expect_literal("false");
        n.kind = Node::Kind::boolean;
        break;
      case '"':
        n.kind = Node::Kind::string;
        n.s = parse_string();
        break;
      case '[':
        if (depth >= kMaxDepth) fail("recursion limit exceeded", pos());
        parse_array(n, depth + 1);
        break;
      case '{':
        if (depth >= kMaxDepth) fail("recursion limit exceeded", pos());
        parse_object(n, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number(n);
        } else {
          fail("expected value", pos());
        }
    }
    return n;
  }

  // Entered with at_ on the opening bracket, and fills the caller's node in place. n.end becomes
  // the position of the closing bracket, since pos_at_end() looks one column back once it is
  // consumed.
  void parse_array(Node& n, int depth) {
    n.kind = Node::Kind::array;
    ++at_;
    skip_ws();
    if (eof()) eof_fail("EOF while parsing a list");
    if (peek() == ']') {
      ++at_;
      n.end = pos_at_end();
      return;
    }
    for (;;) {
      n.items.push_back(parse_value(depth));
      skip_ws();
      if (eof()) eof_fail("EOF while parsing a list");
      char c = peek();
      if (c == ',') {
        ++at_;
        skip_ws();
        // Caught here for a precise message, as parse_value would only say "expected value". If
        // the text ends after the comma, parse_value reports the EOF.
        if (!eof() && peek() == ']') fail("trailing comma", pos());
        continue;
      }
      if (c == ']') {
        ++at_;
        n.end = pos_at_end();
        return;
      }
      fail("expected `,` or `]`", pos());
    }
  }

  // Works like parse_array, with a string key and a colon before each value. Members stay in text
  // order and a repeated key is kept as a further member, so handling duplicates is left to
  // whoever reads the node.
  void parse_object(Node& n, int depth) {
    n.kind = Node::Kind::object;
    ++at_;
    skip_ws();
    if (eof()) eof_fail("EOF while parsing an object");
    if (peek() == '}') {
      ++at_;
      n.end = pos_at_end();
      return;
    }
    for (;;) {
      if (eof()) eof_fail("EOF while parsing an object");
      if (peek() != '"') fail("key must be a string", pos());
      Pos kp = pos();
      std::string key = parse_string();
      skip_ws();
      if (eof()) eof_fail("EOF while parsing an object");
      if (peek() != ':') fail("expected `:`", pos());
      ++at_;
      skip_ws();
      Node v = parse_value(depth);
      n.members.emplace_back(std::move(key), std::move(v));
      // key_pos[i] belongs to members[i], so the two lists have to grow together.
      n.key_pos.push_back(kp);
      skip_ws();
      if (eof()) eof_fail("EOF while parsing an object");
      char c = peek();
      if (c == ',') {
        ++at_;
        skip_ws();
        if (!eof() && peek() == '}') fail("trailing comma", pos());
        continue;
      }
      if (c == '}') {
        ++at_;
        n.end = pos_at_end();
        return;
      }
      fail("expected `,` or `}`", pos());
    }
  }

  // Reads exactly four hex digits in either case: "00e9" gives 0xE9. On a bad digit at_ still
  // points at it, so the error names that column.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) eof_fail("EOF while parsing a string");
      char c = text_[at_];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        fail("invalid escape", pos());
      ++at_;
      v = v * 16 + d;
    }
    return v;
  }

  // Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. Surrogates do not reach
  // this function, because parse_string joins or refuses them first.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Serves keys and values alike and returns the decoded text. Escapes are resolved and raw bytes
  // checked, so the result is valid UTF-8.
  std::string parse_string() {
    ++at_;  // opening quote
    std::string out;
    for (;;) {
      if (eof()) eof_fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      // Refusing raw control characters also keeps line_ right, since no newline can pass
      // uncounted.
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string", pos());
      if (c == '\\') {
        ++at_;
        if (eof()) eof_fail("EOF while parsing a string");
        char e = text_[at_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp = hex4();
            // A trailing half may only follow a leading one, where the second hex4 call below
            // consumes it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape", pos());
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // substr yields a shorter or empty view at the end of the text, so a cut-off pair
              // fails here without reading past the end.
              if (text_.substr(at_, 2) != "\\u")
                fail("lone leading surrogate in hex escape", pos());
              at_ += 2;
              unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape", pos());
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            // at_ has already passed the letter, so step back to report its own column.
            --at_;
            fail("invalid escape", pos());
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      // The lossy decoder marks a byte that starts no valid sequence as U+FFFD of length 1.
      const Utf8Char ch = utf8_at(text_, at_);
      // A U+FFFD really written in the text takes three bytes, so it has length 3 and passes.
      if (ch.cp == 0xFFFD && ch.len == 1) fail("invalid unicode code point", pos());
      out.append(text_.substr(at_, ch.len));
      at_ += ch.len;
    }
  }

  // Checks the JSON grammar by hand first and converts afterwards, because from_chars alone would
  // take forms JSON forbids, such as "012". Whole numbers become u64, or i64 when negative;
  // whatever does not fit those becomes a double.
  void parse_number(Node& n) {
    std::size_t start = at_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++at_;
    }
    auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) {
      if (eof()) eof_fail("EOF while parsing a value");
      fail("invalid number", pos());
    }
    if (peek() == '0') {
      ++at_;
      // A leading zero has to stand alone before the point or exponent: "0.5" passes, "05" fails.
      if (digit()) fail("invalid number", pos());
    } else {
      while (digit()) ++at_;
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      // The spelling decides, not the value: "1.0" and "1e2" are stored as f64 although they are
      // whole.
      is_float = true;
      ++at_;
      if (!digit()) {
        if (eof()) eof_fail("EOF while parsing a value");
        fail("invalid number", pos());
      }
      while (digit()) ++at_;
    }
    bool exp_negative = false;
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++at_;
      if (!eof() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++at_;
      }
      if (!digit()) {
        if (eof()) eof_fail("EOF while parsing a value");
        fail("invalid number", pos());
      }
      while (digit()) ++at_;
    }
    const char* b = text_.data() + start;
    const char* e = text_.data() + at_;
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(b, e, u);
        // On overflow the code falls through to the double below: 18446744073709551616, one above
        // the largest u64, is kept as an f64 rather than refused.
        if (r.ec == std::errc()) {
          n.kind = Node::Kind::u64;
          n.u = u;
          return;
        }
      } else {
        std::int64_t i = 0;
        auto r = std::from_chars(b, e, i);
        if (r.ec == std::errc() && i != 0) {
          n.kind = Node::Kind::i64;
          n.i = i;
          return;
        }
        // "-0" is the float -0.0.
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // from_chars gives the same error for too large and too small and leaves d untouched, so the
    // sign of the written exponent decides: "1e400" is refused or deferred, "1e-400" becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
      if (!exp_negative) {
        if (!defer_out_of_range_) fail("number out of range", n.pos);
        // Refused only when a field reads it: an undeclared key's value is skipped unread.
        n.out_of_range = true;
        d = negative ? -HUGE_VAL : HUGE_VAL;
      } else {
        d = negative ? -0.0 : 0.0;  // underflow reads as zero
      }
    }
    n.kind = Node::Kind::f64;
    n.f = d;
  }
};

// Uses the JSON writer, so a quote or newline in a value appears escaped inside the message.
std::string escape_for_message(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

}  // namespace

// Always throws, and callers depend on it: hex4, for one, would go on with an unset digit if this
// returned.
void fail(std::string message, Pos pos) { throw Failure{std::move(message), pos}; }

// With c.redact set, only the kind of the value is named and never its content; arrays and objects
// are named by kind in either case. It can also throw instead of returning, so a caller's own
// message may never be built.
std::string describe_found(const Node& n, const Ctx& c) {
  // Whatever was expected, a number beyond a double is refused as that.
  if (n.out_of_range) fail("number out of range", n.pos);
  switch (n.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return c.redact ? "boolean" : std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Node::Kind::u64:
      return c.redact ? "integer" : "integer `" + std::to_string(n.u) + "`";
    case Node::Kind::i64:
      return c.redact ? "integer" : "integer `" + std::to_string(n.i) + "`";
    case Node::Kind::f64:
      return c.redact ? "floating point" : "floating point `" + format_f64(n.f) + "`";
    case Node::Kind::string:
      return c.redact ? "string" : "string " + escape_for_message(n.s);
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

void invalid_type(const Node& n, std::string_view expected, const Ctx& c) {
  fail("invalid type: " + describe_found(n, c) + ", expected " + std::string(expected), n.pos);
}

void invalid_value(const Node& n, std::string_view expected, const Ctx& c) {
  fail("invalid value: " + describe_found(n, c) + ", expected " + std::string(expected), n.pos);
}

// Two names give "`tcp` or `udp`"; three or more give "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
  auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 0) return "nothing";
  if (count == 1) return q(names[0]);
  if (count == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ", " : "") + q(names[i]);
  return out;
}

void unknown_variant(std::string_view name, const std::string_view* names, std::size_t count,
                     Pos pos, const Ctx& c) {
  // With redact on, the received name is left out and only the accepted names are listed.
  if (c.redact) fail("unknown variant, expected " + one_of(names, count), pos);
  fail("unknown variant `" + std::string(name) + "`, expected " + one_of(names, count), pos);
}

// Changes only a first ASCII letter, independent of the locale: "userOverride" becomes
// "UserOverride".
std::string upper_camel(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Puts an underscore before each ASCII capital and lowers it: "bitsPerSecond" becomes
// "bits_per_second". A capital at the start would yield a leading underscore.
std::string snake_case(std::string_view key) {
  std::string out;
  for (char ch : key) {
    if (ch >= 'A' && ch <= 'Z') {
      out += '_';
      out += static_cast<char>(ch + 32);
    } else {
      out += ch;
    }
  }
  return out;
}

// The boundary where an internal Failure becomes the public JsonError. Passing true adds line and
// column, which mean something here because the node positions come from real text.
Node parse_text(std::string_view text, bool defer_out_of_range) {
  try {
    return Parser(text, defer_out_of_range).parse_document();
  } catch (const Failure& f) {
    throw to_error(f, true);
  }
}

// Copies the whole value recursively and leaves v unchanged, so code that reads Nodes can also
// work on a JsonValue.
Node node_from_value(const JsonValue& v) {
  Node n;
  switch (v.kind()) {
    case JsonValue::Kind::null:
      break;
    case JsonValue::Kind::boolean:
      n.kind = Node::Kind::boolean;
      n.b = v.as_bool();
      break;
    case JsonValue::Kind::number: {
      const auto& num = v.as_number();
      if (num.type == JsonValue::Number::Type::u64) {
        n.kind = Node::Kind::u64;
        n.u = num.u;
      } else if (num.type == JsonValue::Number::Type::i64) {
        n.kind = Node::Kind::i64;
        n.i = num.i;
      } else {
        n.kind = Node::Kind::f64;
        n.f = num.f;
      }
      break;
    }
    case JsonValue::Kind::string:
      n.kind = Node::Kind::string;
      n.s = v.as_string();
      break;
    case JsonValue::Kind::array:
      n.kind = Node::Kind::array;
      for (const auto& e : v.as_array()) n.items.push_back(node_from_value(e));
      break;
    case JsonValue::Kind::object:
      n.kind = Node::Kind::object;
      for (const auto& [k, e] : v.as_object()) {
        n.members.emplace_back(k, node_from_value(e));
        // A blank position per member keeps key_pos the same length as members.
        n.key_pos.push_back({});
      }
      break;
  }
  return n;
}

JsonError to_error(const Failure& f, bool text) {
  if (!text || f.pos.line == 0) return JsonError(f.message);
  return JsonError(f.message + " at line " + std::to_string(f.pos.line) + " column " +
                   std::to_string(f.pos.column));
}

void Writer::key(std::string_view k) {
  item();
  write_string(out, k);
  out += pretty ? ": " : ":";
}

// Escapes only what JSON requires: the quote, the backslash and bytes below 0x20. A slash and
// valid non-ASCII text pass through as they are.
void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a valid UTF-8 sequence; a byte that starts none becomes U+FFFD.
    const Utf8Char ch = utf8_at(s, i);
    if (ch.cp == 0xFFFD && ch.len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  out += '"';
}

void write_u64(std::string& out, std::uint64_t v) {
  // The longest result is 20 characters, for the largest u64 as well as for the lowest i64 with
  // its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Fixed notation covers exponents -5 to 15: 1e15 is written as 1000000000000000.0 and 1e16 as
// 1e+16.
void write_f64(std::string& out, double d) { format_float(out, d, -5, 15); }
// The value stays a float so that to_chars finds the shortest digits for that type: 0.1f gives
// 0.1, where widening it to double would give 0.10000000149011612.
void write_f32(std::string& out, float f) { format_float(out, f, -6, 12); }

std::string ts_string_literal(std::string_view s) {
  std::string out;
  write_string(out, s);
  return out;
}

}  // namespace detail

std::string format_f64(double d) {
  std::string out;
  detail::write_f64(out, d);
  return out;
}

std::string format_f32(float f) {
  std::string out;
  detail::write_f32(out, f);
  return out;
}

// Compares only the member that the kind selects, so whatever the other members hold does not
// matter.
bool JsonValue::operator==(const JsonValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return bool_ == o.bool_;
    case Kind::number:
      return num_ == o.num_;
    case Kind::string:
      return str_ == o.str_;
    case Kind::array:
      return arr_ == o.arr_;
    case Kind::object:
      return obj_ == o.obj_;
  }
  return false;
}

namespace {
// Writes the compact form, without spaces or line breaks, and calls itself for nested values.
// Members come out in the order as_object() yields them.
void write_value(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::null:
      out += "null";
      break;
    case JsonValue::Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case JsonValue::Kind::number: {
      const auto& n = v.as_number();
      if (n.type == JsonValue::Number::Type::u64)
        detail::write_u64(out, n.u);
      else if (n.type == JsonValue::Number::Type::i64)
        detail::write_i64(out, n.i);
      else
        detail::write_f64(out, n.f);
      break;
    }
    case JsonValue::Kind::string:
      detail::write_string(out, v.as_string());
      break;
    case JsonValue::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        detail::write_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
      break;
    }
  }
}

// Consumes the node: strings are moved out rather than copied, so n must not be read afterwards.
// Positions have no place in a JsonValue and are dropped.
JsonValue value_from_node(detail::Node&& n) {
  using K = detail::Node::Kind;
  switch (n.kind) {
    case K::null:
      return JsonValue();
    case K::boolean:
      return JsonValue(n.b);
    case K::u64:
      return JsonValue(n.u);
    case K::i64:
      return JsonValue(n.i);
    case K::f64:
      return JsonValue(n.f);
    case K::string:
      return JsonValue(std::move(n.s));
    case K::array: {
      JsonValue::Array a;
      a.reserve(n.items.size());
      for (auto& e : n.items) a.push_back(value_from_node(std::move(e)));
      return JsonValue(std::move(a));
    }
    case K::object: {
      JsonValue o = JsonValue::object();
      for (auto& [k, e] : n.members) o.set(std::move(k), value_from_node(std::move(e)));
      return o;
    }
  }
  return JsonValue();
}
}  // namespace

std::string to_json(const JsonValue& v) {
  std::string out;
  // Spares small values repeated growth of the string; it is a starting size, not a limit.
  out.reserve(128);
  write_value(out, v);
  return out;
}

// Malformed text surfaces as a JsonError thrown by parse_text, before any JsonValue is built.
JsonValue parse_json(std::string_view text) { return value_from_node(detail::parse_text(text)); }

}  // namespace vantrel
