// The engine option registry: the one table of engine options the program knows. Its row order is
// the order of the options on every engine command line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::engine {

enum class Os { windows, mac_os, linux, free_bsd };

enum class OptionGroup {
  connection,
  test,
  throughput,
  payload,
  transport,
  network,
  security,
  output
};

enum class OptionHandling { pass_through, app_managed, secret };

enum class KindName { switch_, text, integer, decimal, size, rate, enum_, path };

// The kind of value an option takes. Only the fields of its name are meaningful: int_min/int_max
// for integer, dec_min/dec_max for decimal, values for enum.
struct OptionKind {
  KindName name = KindName::text;
  std::uint32_t int_min = 0;
  std::uint32_t int_max = 0;
  double dec_min = 0.0;
  double dec_max = 0.0;
  std::span<const std::string_view> values{};
};

struct OptionSpec {
  OptionKind kind;
  std::string_view id;
  std::string_view flag;
  std::string_view label;
  std::string_view help;
  std::span<const Os> platforms;
  std::span<const std::string_view> conflicts;
  OptionGroup group;
  OptionHandling handling;
};

inline constexpr std::size_t kRegistrySize = 54;

// Constant-initialised; readable from any thread.
extern const std::array<OptionSpec, kRegistrySize> REGISTRY;

// Exact, case-sensitive lookup by id; nullptr when no row has that id.
const OptionSpec* find_option(std::string_view id);

bool supports(const OptionSpec& spec, Os os);

std::string_view os_name(Os os);
std::string_view group_name(OptionGroup group);
std::string_view handling_name(OptionHandling handling);
std::string_view kind_type_name(KindName name);

// The front end's copy of the table: the TypeScript module ui/bindings/options.ts.
std::string option_registry_typescript();

}  // namespace vantrel::engine
