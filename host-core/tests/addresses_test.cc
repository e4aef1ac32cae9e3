/*
 * Checks which interface addresses list_host_addresses offers, first with fake sources and then
 * with the machine's own interfaces.
 */
#include "host-core/addresses.h"

#include <gtest/gtest.h>

namespace vantrel::host {
namespace {

// Packs the first octet into the highest byte: ip(192, 168, 1, 20) is 0xC0A80114.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(Addresses, OfferedAddressesInSystemOrder) {
  FakeAddressSource source(std::vector<InterfaceAddress>{
      {"lo", ip(127, 0, 0, 1)},
      {"eth0", ip(192, 168, 1, 20)},
      {"wlan0", ip(169, 254, 10, 20)},
      {"wlan0", ip(10, 0, 0, 5)},
      {"br0", ip(192, 168, 1, 20)},  // the first interface keeps it
      {"x", ip(224, 0, 0, 1)},
      {"x", ip(239, 255, 255, 255)},
      {"x", 0},
      {"x", 0xFFFFFFFFu},
      {"y", ip(240, 0, 0, 1)},
      {"z", ip(169, 253, 0, 1)},
  });
  EXPECT_EQ(list_host_addresses(source), (std::vector<HostAddress>{{"eth0", "192.168.1.20"},
                                                                   {"wlan0", "10.0.0.5"},
                                                                   {"y", "240.0.0.1"},
                                                                   {"z", "169.253.0.1"}}));
}

// A source that yields nullopt must give an empty list.
TEST(Addresses, UnreadableInterfacesGiveNothing) {
  FakeAddressSource failing(std::nullopt);
  EXPECT_TRUE(list_host_addresses(failing).empty());
}

// The raw list must contain loopback first; otherwise its absence from the filtered list would
// prove nothing.
TEST(Addresses, SystemListLeavesLoopbackOut) {
  SystemAddressSource system;
  auto raw = system.ipv4_addresses();
  ASSERT_TRUE(raw);
  bool has_loopback = false;
  for (const auto& a : *raw) has_loopback |= a.interface_name == "lo" && a.ipv4 == ip(127, 0, 0, 1);
  EXPECT_TRUE(has_loopback);
  for (const auto& a : list_host_addresses(system)) {
    EXPECT_FALSE(a.address.starts_with("127.")) << a.address;
    EXPECT_FALSE(a.name.empty());
  }
}

}  // namespace
}  // namespace vantrel::host
