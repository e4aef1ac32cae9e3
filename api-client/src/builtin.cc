/*
 * Ties the library to the service address and CA bundle fixed at compile time, and turns a failed
 * client build into one log line and an empty result.
 */
#include "api-client/client.h"
#include "log.h"

#ifndef VANTREL_API_BASE
#error "VANTREL_API_BASE must name the service's built-in address"
#endif
#ifndef VANTREL_API_CA_FILE
#define VANTREL_API_CA_FILE ""
#endif

namespace vantrel::api {

std::string_view builtin_service_base() { return VANTREL_API_BASE; }
std::string_view builtin_ca_file() { return VANTREL_API_CA_FILE; }

std::optional<ApiClient> build_api_client(std::string_view app_version) {
  auto client = ApiClient::create(builtin_service_base(),
                                  "OrbelenTrafficGenerator/" + std::string(app_version));
  if (!client) {
    detail::error("the configured API address is not usable; accounts are off",
                  to_text(client.error()));
    return std::nullopt;
  }
  // The move picks the rvalue value(), so the client is moved out.
  return std::move(client).value();
}

}  // namespace vantrel::api
