#include "app/scrub.h"

#if __has_include("vantrel-protocol/scrub.h")
#include "vantrel-protocol/scrub.h"
#define VANTREL_HAVE_PROTOCOL_SCRUB 1
#endif

namespace vantrel::app {

std::string scrub(std::string_view text) {
#ifdef VANTREL_HAVE_PROTOCOL_SCRUB
  return vantrel::scrub_engine_name(text);
#else
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 5 <= text.size()) {
      bool hit = true;
      for (std::size_t k = 0; k < 5 && hit; ++k) hit = lower(text[i + k]) == "iperf"[k];
      if (hit) {
        out += "engine";
        i += 5;
        if (i < text.size() && text[i] == '3') ++i;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
#endif
}

}  // namespace vantrel::app
