// Traces one IPv4 address with the real sockets and prints the outcome: the route's JSON form
// on one line, or "error: " and the tracer's message. Run inside a test's network namespace.
#include <cstdio>
#include <string>

#include "path-trace/trace.h"
#include "vantrel-protocol/json.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [MAX_TTL]\n", argv[0]);
    return 64;
  }
  path_trace::TraceOptions options;
  if (argc > 2) options.max_ttl = static_cast<std::uint8_t>(std::stoi(argv[2]));
  auto prober = path_trace::system_prober();
  path_trace::NameLookups names;
  auto result = path_trace::trace(asio::ip::make_address(argv[1]), options, *prober, names);
  if (auto* e = std::get_if<path_trace::TraceError>(&result)) {
    std::printf("error: %s\n", e->message.c_str());
    return 0;
  }
  const auto& t = std::get<path_trace::Trace>(result);
  Route route{argv[1], "", t.hops, t.reached};
  std::printf("%s\n", to_json(route).c_str());
  return 0;
}
