// Writes the front end's copy of the option registry (ui/bindings/options.ts), or with --check
// reports whether the committed copy still matches the table.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/options.h"

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  // Exit code 2 marks wrong usage; 1 means a stale copy or a failed write, and 0 success.
  if (!(argc == 2 || check)) {
    std::cerr << "usage: " << argv[0] << " [--check] <path of options.ts>\n";
    return 2;
  }
  const std::string path = argv[argc - 1];
  const std::string wanted = vantrel::engine::option_registry_typescript();
  if (check) {
    // Binary mode on both reading and writing keeps line endings as they are, so the comparison is
    // byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream have;
    have << in.rdbuf();
    if (!in || have.str() != wanted) {
      std::cerr << path << " differs from the option registry; build the target "
                << "bindings and commit the result\n";
      return 1;
    }
    return 0;
  }
  // Writing beside the target and renaming means a failed write leaves the old file untouched.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << wanted;
    // Flushed before the test so that an error in writing buffered data shows up in the stream's
    // state.
    out.flush();
    if (!out) {
      std::cerr << "could not write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "could not replace " << path << "\n";
    return 1;
  }
  return 0;
}
