/*
 * Builds in memory what the update tests feed to the updater: signing keys, signature files in the
 * minisign layout, and tar archives put together header by header. A key comes from make(), which
 * also starts libsodium, and then gives both the public-key setting and the signatures that match
 * it. The archives are plain strings, so a test can sign, cut or alter them before use.
 */
#include "updates/packages.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace vantrel::app::testing {
namespace {

// len - 1 octal digits and a NUL, as the tar header wants its numbers.
void octal_field(std::string& header, std::size_t at, std::size_t len, std::uint64_t value) {
  // Fills from the right, lowest digit first: 0755 in a field of 8 becomes 0000755 and a NUL.
  // Digits that do not fit are dropped.
  for (std::size_t i = len - 1; i-- > 0; value >>= 3)
    header[at + i] = static_cast<char>('0' + (value & 7));
  header[at + len - 1] = '\0';
}

std::string bytes(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::string base64(std::string_view in) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which must not stay in the string: 3 bytes need room
  // for 5 and leave 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

SigningKey SigningKey::make() {
  // Only a negative result is a failure; libsodium answers 1 when it was started before.
  if (sodium_init() < 0) std::abort();
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.id.data(), k.id.size());
  return k;
}

std::string SigningKey::public_key_setting() const {
  // 2 bytes of algorithm, 8 of id and 32 of key, encoded once as a line and again with the whole
  // file.
  std::string raw =
      "Ed" + bytes(id.data(), id.size()) + bytes(public_key.data(), public_key.size());
  return base64("untrusted comment: test key\n" + base64(raw) + "\n");
}

std::string SigningKey::sign(std::string_view package, bool prehashed) const {
  std::string message(package);
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    message = bytes(hash, sizeof hash);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  std::string trusted = "timestamp:0\tfile:package.tar";
  // The second signature covers the first one and the trusted comment, so neither can be changed
  // alone.
  std::string global_input = bytes(sig, sizeof sig) + trusted;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key.data());
  std::string line =
      (prehashed ? "ED" : "Ed") + bytes(id.data(), id.size()) + bytes(sig, sizeof sig);
  return base64("untrusted comment: signature\n" + base64(line) + "\ntrusted comment: " + trusted +
                "\n" + base64(bytes(global, sizeof global)) + "\n");
}

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string header(512, '\0');
    std::memcpy(header.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    octal_field(header, 100, 8, e.mode);
    octal_field(header, 108, 8, 0);
    octal_field(header, 116, 8, 0);
    // Only files carry data, so every other type announces size 0.
    octal_field(header, 124, 12, e.type == '0' ? e.data.size() : 0);
    octal_field(header, 136, 12, 0);
    header[156] = e.type;
    std::memcpy(header.data() + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    // Split in two because "\000" in one literal would be read as a single octal escape.
    std::memcpy(header.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is taken with its own field filled with spaces. Writing 7 places afterwards
    // leaves the last space standing.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    octal_field(header, 148, 7, sum);
    out += header;
    if (e.type == '0') {
      out += e.data;
      // The outer remainder keeps full blocks from growing: 21 bytes get 491 of padding, 512 get
      // none.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

std::string program_package(std::string_view version) {
  return make_tar({
      file("vantrel", "#!/bin/sh\necho " + std::string(version) + "\n", 0755),
      entry("share/", '5'),
      file("share/page.html", "<p>" + std::string(version) + "</p>"),
      entry("traffic-engine", '2', "vantrel"),
  });
}

}  // namespace vantrel::app::testing
