/*
 * Decides whether a command may run: the table maps full names to grants, a query keeps those that
 * fit the calling window or webview and its origin, and a plugin command passes when at least one
 * is left.
 */
#include "config/permissions.h"

namespace vantrel::config {
namespace {

bool pattern_matches(std::string_view pattern, std::string_view label) {
  if (pattern == "*") return true;
  return pattern == label;
}

}  // namespace

PermissionTable build_permission_table() {
  PermissionTable t;
  for (const char* name :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|internal_toggle_maximize",
        "plugin:window|is_maximized", "plugin:window|minimize", "plugin:window|start_dragging",
        "plugin:window|toggle_maximize"}) {
    t.granted[name] = {
        Grant{.windows = {"main"}, .webviews = {}, .origin = GrantOrigin::own_content}};
  }
  return t;
}

std::vector<Grant> PermissionTable::lookup(std::string_view full_name, const CallSite& site) const {
  // Checked before the grants, so a denied name yields nothing even when it is also granted.
  for (const auto& d : denied)
    if (d == full_name) return {};
  auto it = granted.find(full_name);
  if (it == granted.end()) return {};
  std::vector<Grant> out;
  for (const auto& g : it->second) {
    bool where = false;
    for (const auto& w : g.windows) where = where || pattern_matches(w, site.window_label);
    // A match on either the window or the webview is enough; with both lists empty the grant never
    // applies.
    for (const auto& w : g.webviews) where = where || pattern_matches(w, site.webview_label);
    bool origin_ok = g.origin == GrantOrigin::own_content ? site.own_content : !site.own_content;
    if (where && origin_ok) out.push_back(g);
  }
  return out;
}

bool PermissionTable::allows(std::string_view full_name, const CallSite& site) const {
  // Calls from other content fall through to the grants, so an own command without one is refused
  // there.
  if (!full_name.starts_with("plugin:")) {
    // Own commands carry no grants of their own: the application's own content may call them all.
    if (site.own_content && !app_defines_own_permissions) return true;
  }
  return !lookup(full_name, site).empty();
}

}  // namespace vantrel::config
