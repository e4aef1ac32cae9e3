#pragma once
// The check of a downloaded package against the public key built into the program.
//
// The key is base64 of a two-line key file: a comment line, then base64 of the algorithm id
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature is base64 of a four-line
// file: a comment line; base64 of the algorithm id, the key id and a 64-byte signature of the
// package ("Ed") or of its BLAKE2b-512 hash ("ED"); "trusted comment: " and a text; base64 of a
// signature of the package signature followed by that text. Both signatures must verify.

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::app::updates {

// Nothing when the package is signed by the key, else why not.
std::optional<std::string> verify_package(std::string_view package, std::string_view signature,
                                          std::string_view public_key);

}  // namespace vantrel::app::updates
