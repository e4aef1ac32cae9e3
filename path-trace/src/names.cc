#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "path-trace/names.h"
#include "vantrel-protocol/text.h"

namespace vantrel::path_trace {
namespace {

// What the lookups of one call share; a late answer lands here after the caller has left.
struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> names;
  std::size_t pending = 0;
};

// The resolver's bytes as valid UTF-8, stray bytes read as U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_at(text, i);
    if (c.cp == 0xFFFD && c.len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace

std::optional<std::string> reverse_name(const asio::ip::address& address) {
  if (!address.is_v4()) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  auto bytes = address.to_v4().to_bytes();
  std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return std::nullopt;
  std::string name = valid_utf8(host);
  if (name.empty() || name == address.to_string()) return std::nullopt;
  return name;
}

std::vector<std::optional<std::string>> NameLookups::lookup(
    const std::vector<std::optional<asio::ip::address>>& addresses,
    std::chrono::nanoseconds deadline) {
  auto batch = std::make_shared<Batch>();
  batch->names.resize(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!addresses[i]) continue;
    {
      std::lock_guard b(batch->mu);
      ++batch->pending;
    }
    ++*running_;
    try {
      // Everything the thread touches is its own or shared with it: it may outlive this call
      // and the owner.
      std::thread([batch, running = running_, i, address = *addresses[i], resolve = resolve_] {
        std::optional<std::string> name;
        try {
          name = resolve(address);
        } catch (...) {
        }
        {
          std::lock_guard b(batch->mu);
          batch->names[i] = std::move(name);
          --batch->pending;
        }
        batch->cv.notify_all();
        --*running;
      }).detach();
    } catch (...) {
      --*running_;
      std::lock_guard b(batch->mu);
      --batch->pending;
      throw;
    }
  }
  std::unique_lock b(batch->mu);
  batch->cv.wait_until(b, std::chrono::steady_clock::now() + deadline,
                       [&] { return batch->pending == 0; });
  auto names = batch->names;
  // Later answers must not change what was handed back.
  return names;
}

}  // namespace vantrel::path_trace
