#pragma once
// The URL opener: external addresses go to the person's own program through xdg-open.

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace vantrel::shell {

// The external addresses the URL opener hands to xdg-open.
bool is_external_url(std::string_view url);

class XdgOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override;
};

}  // namespace vantrel::shell
