#pragma once
// Which calls a page may make: every own command from the application's own content, and exactly
// seven window-layer calls, only from the application's own content in the window "main".

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::config {

enum class GrantOrigin { own_content, remote };

struct Grant {
  std::vector<std::string> windows;   // window-label patterns ("*" matches any)
  std::vector<std::string> webviews;  // webview-label patterns
  GrantOrigin origin = GrantOrigin::own_content;
};

struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  bool own_content = false;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> granted;
  std::vector<std::string> denied;  // none
  bool app_defines_own_permissions = false;

  // The grants matching this call; an empty list refuses it.
  std::vector<Grant> lookup(std::string_view full_name, const CallSite& site) const;
  bool allows(std::string_view full_name, const CallSite& site) const;
};

PermissionTable build_permission_table();

}  // namespace vantrel::config
