// Shared main of the programs that write the front end's generated type files (ui/bindings/).
#pragma once

#include <string>
#include <string_view>

#include "vantrel-protocol/json.h"

namespace vantrel {

// `prog FILE` writes `content` to FILE (only when it differs); `prog --check FILE` exits 1 with
// a message when FILE is not exactly `content`.
int bindings_main(int argc, char** argv, std::string_view content);

// Declarations of several described types, one after another.
template <class... T>
std::string ts_declarations() {
  std::string out;
  ((out += ts_declaration<T>() + "\n"), ...);
  return out;
}

}  // namespace vantrel
