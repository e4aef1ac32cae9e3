/*
 * Verifies a package against a detached signature in the minisign layout, using libsodium. Key and
 * signature each arrive as base64 around a small text file whose lines hold base64 again, so
 * verify_package decodes, splits into lines and decodes once more. It then checks two signatures
 * with the same key: one over the package, one over the first signature plus the trusted comment.
 * The result is the reason for a refusal, and nullopt means the package was accepted.
 */
#include "app/updates/signature.h"

#include <sodium.h>

#include <array>
#include <vector>

namespace vantrel::app::updates {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> from_base64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  // Base64 decodes to fewer bytes than it has characters, so the input's length is room enough;
  // len then gives the true size. With no characters to ignore and no end pointer, a stray
  // character anywhere makes the decoding fail, which is why trailing line ends are stripped
  // first.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line ends; a last line without one counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which has to outlive them; verify_package keeps both
  // decoded files in locals for that.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_ok(std::string_view sig, std::string_view message, const unsigned char* key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key) == 0;
}

}  // namespace

std::optional<std::string> verify_package(std::string_view package, std::string_view signature,
                                          std::string_view public_key) {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return "the signature library could not start";
  auto key_file = from_base64(public_key);
  auto key_lines = key_file ? lines_of(*key_file) : std::vector<std::string_view>{};
  auto key = key_lines.size() >= 2 ? from_base64(key_lines[1]) : std::nullopt;
  // Two bytes of algorithm, eight of key id and 32 of key: 42 in all.
  if (!key || key->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      key->substr(0, 2) != "Ed")
    return "this copy carries no usable update key";

  auto sig_file = from_base64(signature);
  auto sig_lines = sig_file ? lines_of(*sig_file) : std::vector<std::string_view>{};
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: "))
    return "the package's signature cannot be read";
  auto sig = from_base64(sig_lines[1]);
  auto global = from_base64(sig_lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return "the package's signature cannot be read";
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return "the package's signature cannot be read";
  // Compared before any signature check so that a different key gets its own message instead of a
  // plain mismatch.
  if (sig->substr(2, kKeyIdBytes) != key->substr(2, kKeyIdBytes))
    return "the package was signed with another key";

  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 2 + kKeyIdBytes);
  std::string_view raw_sig = std::string_view(*sig).substr(2 + kKeyIdBytes);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  std::string_view signed_bytes = package;
  // "Ed" signs the package bytes themselves, "ED" their 64-byte BLAKE2b hash.
  if (algorithm == "ED") {
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                       nullptr, 0);
    signed_bytes = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  if (!ed25519_ok(raw_sig, signed_bytes, pk)) return "the package's signature does not match";
  // The second signature covers the 64 raw signature bytes followed by the comment's text; 17 is
  // the length of "trusted comment: ". This ties the comment to this very signature.
  std::string trusted(raw_sig);
  trusted += sig_lines[2].substr(17);
  if (!ed25519_ok(*global, trusted, pk)) return "the package's signature does not match";
  return std::nullopt;
}

}  // namespace vantrel::app::updates
