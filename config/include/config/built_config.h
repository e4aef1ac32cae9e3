#pragma once
// The configuration compiled into the program: identity, the one window, the content security
// policy, packaging entries and the updater settings. No file is read for it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "config/permissions.h"

namespace vantrel::config {

inline constexpr std::string_view kProductName = "Sorvik - Orbelen Bandwidth Generator";
inline constexpr std::string_view kVersion = "0.1.23";
inline constexpr std::string_view kIdentifier = "com.orbelen.trafficgenerator";
inline constexpr std::string_view kMainWindow = "main";

// Raised while the context is built; the program start ends the process with exit code 101.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  // Throws ConfigError when the text is not a semantic version.
  static SemVer parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct WindowConfig {
  std::string label{kMainWindow};
  std::string url = "index.html";
  std::string title{kProductName};
  bool create = true;
  int width = 1440;
  int height = 900;
  int min_width = 1180;
  int min_height = 760;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;
  std::optional<int> y;
  bool center = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = false;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop_enabled = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
};

// The one policy line: directives joined by "; ", no trailing semicolon. It allows exactly what the
// window layer serves: the page's own origin (the application's scheme). The bridge needs no
// source: its script is injected by the view and its messages travel outside the page's loads.
std::string content_security_policy();

struct BuiltConfig {
  std::string product_name{kProductName};
  std::string version_text{kVersion};
  SemVer version;
  std::string identifier{kIdentifier};
  std::optional<std::string> main_binary_name;  // not set
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_url;
  std::string frontend_dist = "../dist";
  std::vector<std::string> icons;
  std::vector<std::string> side_executables;
  // The updater's plugin settings as JSON text, keys in order: endpoints, pubkey, windows.
  std::string updater_settings;
  std::string updater_pubkey;
  std::string install_mode = "passive";

  const WindowConfig& main_window() const;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  BuiltConfig config;
  PackageDetails package;
  std::optional<Icon> app_icon;             // none
  std::optional<Icon> default_window_icon;  // none: the window layer draws it from the image below
  // The product's icon as its image file (SVG, drawn from the application mark); empty when the
  // program carries none, and the window then opens without an icon.
  std::string_view window_icon_image;
  std::optional<Icon> tray_icon;  // none: the shell builds the tray itself
  PermissionTable permissions;
  FrontendAssets assets;
  std::vector<std::string> extra_page_scripts;  // none
};

// The configuration alone (throws ConfigError for a value that does not parse).
BuiltConfig built_config();

// The product's icon image carried in the program.
std::string_view window_icon_svg();

// Builds the whole context once; throws ConfigError on a fatal problem.
AppContext generated_context(FrontendAssets assets);

}  // namespace vantrel::config
