// This computer's IPv4 addresses offered to the other device, from the network interfaces.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantrel-protocol/hosting.h"

namespace vantrel::host {

// One address as the system lists it: the interface's name and the address in host order.
struct InterfaceAddress {
  std::string interface_name;
  std::uint32_t ipv4 = 0;  // host byte order
};

// The system's interface list; none when it cannot be read.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  virtual std::optional<std::vector<InterfaceAddress>> ipv4_addresses() = 0;
};

// getifaddrs: every interface, whatever its state, in the system's order.
class SystemAddressSource final : public AddressSource {
 public:
  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() override;
};

// A fixed list, or none for a failing source.
class FakeAddressSource final : public AddressSource {
 public:
  explicit FakeAddressSource(std::optional<std::vector<InterfaceAddress>> list)
      : list_(std::move(list)) {}
  std::optional<std::vector<InterfaceAddress>> ipv4_addresses() override { return list_; }

 private:
  std::optional<std::vector<InterfaceAddress>> list_;
};

// One entry per distinct address, named after the first interface that reports it, in the
// system's order; loopback, link-local, multicast, 0.0.0.0 and 255.255.255.255 left out. Empty
// when the interfaces cannot be listed.
std::vector<HostAddress> list_host_addresses(AddressSource& source);

}  // namespace vantrel::host
