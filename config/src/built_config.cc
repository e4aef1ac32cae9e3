/*
 * Assembles the program's configuration from compiled-in values and checks those that have to
 * parse. The full context starts from the plain configuration, then adds package details,
 * permissions and the assets handed in. A value that fails its check raises ConfigError, so the
 * caller never receives a half-built result.
 */
#include "config/built_config.h"

#include <charconv>

#include "vantrel-protocol/json.h"

#ifndef VANTREL_UPDATER_PUBKEY
#define VANTREL_UPDATER_PUBKEY ""
#endif

namespace vantrel::config {
namespace {

// Checks dot-separated identifiers made of letters, digits and hyphens. With the flag set, a
// purely numeric part may not start with zero: "rc.01" fails, while "rc.0" and "rc.01a" pass.
bool is_identifier_list(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "a." the second pass starts
  // at 2, finds an empty part and fails.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_no_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Accepts "0" but not "01" or an empty part. The whole text is passed along just for the error
// message.
std::uint64_t parse_number(std::string_view part, std::string_view whole) {
  if (part.empty() || (part.size() > 1 && part[0] == '0'))
    throw ConfigError("not a semantic version: " + std::string(whole));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // The first test catches a number too large for 64 bits, the second catches leftover characters,
  // as in "1x".
  if (ec != std::errc() || p != part.data() + part.size())
    throw ConfigError("not a semantic version: " + std::string(whole));
  return v;
}

bool is_url(std::string_view s) {
  auto colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : s.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  return s.size() > colon + 3;
}

// The updater's settings as the one codec writes them (keys sorted: endpoints, pubkey, windows).
std::string updater_settings_json(std::string_view pubkey, std::string_view install_mode) {
  JsonValue windows = JsonValue::object();
  windows.set("installMode", JsonValue(install_mode));
  JsonValue settings = JsonValue::object();
  settings.set("endpoints", JsonValue::array());
  settings.set("pubkey", JsonValue(pubkey));
  settings.set("windows", std::move(windows));
  return to_json(settings);
}

}  // namespace

SemVer SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain hyphens. "1.2.3-rc.1+a-b" gives build
  // "a-b", then pre "rc.1", leaving "1.2.3". Splitting at a hyphen first would misread
  // "1.2.3+a-b".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!is_identifier_list(rest.substr(plus + 1), false))
      throw ConfigError("not a semantic version: " + std::string(text));
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!is_identifier_list(rest.substr(dash + 1), true))
      throw ConfigError("not a semantic version: " + std::string(text));
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  auto d1 = rest.find('.');
  // Exactly two dots must remain. The checks run left to right, so d2 + 1 is computed only once d2
  // is known to be a real position.
  auto d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      rest.find('.', d2 + 1) != std::string_view::npos)
    throw ConfigError("not a semantic version: " + std::string(text));
  v.major = parse_number(rest.substr(0, d1), text);
  v.minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), text);
  v.patch = parse_number(rest.substr(d2 + 1), text);
  return v;
}

// Writes the parts in the order parse expects, pre-release before build, so the text parses back
// to an equal value.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::string content_security_policy() {
  // No script-src is listed, so scripts fall under default-src and must come from the page's own
  // origin. Inline code is allowed for styles alone.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> directives = {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"'self'"}},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    // The text is empty only before the first directive, which keeps the separator between
    // directives and off the end.
    if (!out.empty()) out += "; ";
    out += name;
    for (auto s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The reference points into windows, so it is valid only until that vector changes or the
// configuration is destroyed.
const WindowConfig& BuiltConfig::main_window() const {
  for (const auto& w : windows)
    if (w.label == kMainWindow) return w;
  throw ConfigError("the configuration has no window \"main\"");
}

BuiltConfig built_config() {
  BuiltConfig c;
  c.version = SemVer::parse(c.version_text);
  // A default WindowConfig carries the main label, which is what lets main_window() find it.
  c.windows.push_back(WindowConfig{});
  c.csp = content_security_policy();
  c.dev_url = "http://localhost:5173";
  if (!is_url(c.dev_url)) throw ConfigError("the development server address is not a URL");
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  c.side_executables = {"binaries/traffic-engine", "binaries/host-agent"};
  c.updater_pubkey = VANTREL_UPDATER_PUBKEY;
  // Must follow the key assignment above, because the settings text is built from that field.
  c.updater_settings = updater_settings_json(c.updater_pubkey, c.install_mode);
  return c;
}

AppContext generated_context(FrontendAssets assets) {
  AppContext ctx;
  ctx.config = built_config();
  // Called before the move, while the parameter still holds the files.
  assets.setup();
  ctx.assets = std::move(assets);
  ctx.window_icon_image = window_icon_svg();
  ctx.package = PackageDetails{
      .name = ctx.config.product_name,
      .version = SemVer::parse(ctx.config.version_text),
      .authors = "",
      .description = "Vantrel \u2014 a desktop network-measurement instrument built on iperf3.",
      .short_name = "vantrel",
  };
  ctx.permissions = build_permission_table();
  return ctx;
}

}  // namespace vantrel::config
