#pragma once
// Throw-away signing keys, signed packages and hand-made archives for the update tests.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app::testing {

struct SigningKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};

  static SigningKey make();
  // base64 of the two-line public-key file, as the configuration carries it.
  std::string public_key_setting() const;
  // base64 of the four-line signature file; prehashed signs the BLAKE2b-512 hash ("ED").
  std::string sign(std::string_view package, bool prehashed = false) const;
};

std::string base64(std::string_view bytes);

// One archive entry: type '0' file, '5' folder, '2' symbolic link, or any other tar type.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;  // a file's bytes
  std::string link;  // a link's target
  unsigned mode = 0644;
};

inline TarEntry file(std::string name, std::string data, unsigned mode = 0644) {
  TarEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}
inline TarEntry entry(std::string name, char type, std::string link = {}) {
  TarEntry e;
  e.name = std::move(name);
  e.type = type;
  e.link = std::move(link);
  e.mode = type == '5' ? 0755 : 0644;
  return e;
}

// A POSIX tar archive of the entries, written here so that tests can make what no tar tool makes.
std::string make_tar(const std::vector<TarEntry>& entries);

// A package holding a program "vantrel" that prints `version`, and a page file.
std::string program_package(std::string_view version);

}  // namespace vantrel::app::testing
