/*
 * Keeps a file on disk equal to a text the caller passes in. With --check it only compares and
 * answers by exit code; otherwise it rewrites the file when the content differs. Exit code 1 means
 * a failed check or write, 2 a wrong command line.
 */
#include "vantrel-protocol/bindings.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace vantrel {

namespace {
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}
}  // namespace

int bindings_main(int argc, char** argv, std::string_view content) {
  if (argc == 3 && std::string_view(argv[1]) == "--check") {
    std::string current;
    if (!read_file(argv[2], current)) {
      std::cerr << argv[2] << " is missing; run the `bindings` build target\n";
      return 1;
    }
    if (current != content) {
      std::cerr << argv[2]
                << " differs from the record declarations; run the `bindings` build "
                   "target and commit the result\n";
      return 1;
    }
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " [--check] FILE\n";
    return 2;
  }
  std::string current;
  // A file that already matches is not written, so its modification time stays as it was.
  if (read_file(argv[1], current) && current == content) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Tested after close(), which flushes the buffer, so a late write error is caught too.
  if (!out) {
    std::cerr << "could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}

}  // namespace vantrel
