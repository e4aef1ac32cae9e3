/*
 * Lists the machine's IPv4 addresses as dotted text with their interface names, leaving out those
 * a client could not use. The system source turns each AF_INET entry into a number; the listing
 * then filters, formats and drops repeats. A failed enumeration gives the same empty list as a
 * machine without usable addresses.
 */
#include "host-core/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace vantrel::host {
namespace {

bool offered(std::uint32_t a) {
  const std::uint32_t first = a >> 24;
  if (first == 127) return false;                       // loopback
  if ((a >> 16) == ((169u << 8) | 254u)) return false;  // link-local
  if (first >= 224 && first <= 239) return false;       // multicast
  return a != 0 && a != 0xFFFFFFFFu;
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> SystemAddressSource::ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.push_back({i->ifa_name ? i->ifa_name : "", ntohl(in->sin_addr.s_addr)});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<HostAddress> list_host_addresses(AddressSource& source) {
  std::vector<HostAddress> out;
  auto listed = source.ipv4_addresses();
  if (!listed) return out;
  for (const auto& a : *listed) {
    if (!offered(a.ipv4)) continue;
    std::string text = dotted(a.ipv4);
    auto same = [&](const HostAddress& h) { return h.address == text; };
    // An address found on two interfaces is listed once, under the interface met first.
    if (std::any_of(out.begin(), out.end(), same)) continue;
    out.push_back({a.interface_name, std::move(text)});
  }
  return out;
}

}  // namespace vantrel::host
