#include "curl_lib.h"

#include "runtime/late_library.h"

namespace vantrel::api::detail {
namespace {

CURLcode no_easy_option(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_info(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLSHcode no_share_option(CURLSH*, CURLSHoption, ...) { return CURLSHE_NOT_BUILT_IN; }

// What stands in when the library is missing: no handle is ever made, so nothing else is called
// with one.
CurlLib absent() {
  // Designated initialisers must follow the field order of CurlLib, and an entry left out would be
  // a null pointer.
  return CurlLib{
      .global_init = [](long) { return CURLE_FAILED_INIT; },
      .easy_init = []() -> CURL* { return nullptr; },
      .easy_setopt = &no_easy_option,
      .easy_perform = [](CURL*) { return CURLE_FAILED_INIT; },
      .easy_getinfo = &no_easy_info,
      .easy_cleanup = [](CURL*) {},
      .share_init = []() -> CURLSH* { return nullptr; },
      .share_setopt = &no_share_option,
      .share_cleanup = [](CURLSH*) { return CURLSHE_OK; },
      .slist_append = [](curl_slist*, const char*) -> curl_slist* { return nullptr; },
      .slist_free_all = [](curl_slist*) {},
      .url = []() -> CURLU* { return nullptr; },
      .url_cleanup = [](CURLU*) {},
      .url_get = [](CURLU*, CURLUPart, char**, unsigned int) { return CURLUE_BAD_HANDLE; },
      .url_set = [](CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_BAD_HANDLE; },
      .free = [](void*) {},
      .easy_strerror = [](CURLcode) { return "the HTTP library could not be loaded"; },
      .url_strerror = [](CURLUcode) { return "the HTTP library could not be loaded"; },
  };
}

CurlLib open_curl() {
  rt::LateLibrary lib("libcurl.so.4", "vantrel_lib::http");
  CurlLib c{};
  // The chain stops at the first name that fails and leaves the later entries null, so a partly
  // filled c must not get out.
  const bool ok =
      lib.bind("curl_global_init", c.global_init) && lib.bind("curl_easy_init", c.easy_init) &&
      lib.bind("curl_easy_setopt", c.easy_setopt) &&
      lib.bind("curl_easy_perform", c.easy_perform) &&
      lib.bind("curl_easy_getinfo", c.easy_getinfo) &&
      lib.bind("curl_easy_cleanup", c.easy_cleanup) && lib.bind("curl_share_init", c.share_init) &&
      lib.bind("curl_share_setopt", c.share_setopt) &&
      lib.bind("curl_share_cleanup", c.share_cleanup) &&
      lib.bind("curl_slist_append", c.slist_append) &&
      lib.bind("curl_slist_free_all", c.slist_free_all) && lib.bind("curl_url", c.url) &&
      lib.bind("curl_url_cleanup", c.url_cleanup) && lib.bind("curl_url_get", c.url_get) &&
      lib.bind("curl_url_set", c.url_set) && lib.bind("curl_free", c.free) &&
      lib.bind("curl_easy_strerror", c.easy_strerror) &&
      lib.bind("curl_url_strerror", c.url_strerror);
  return ok ? c : absent();
}

}  // namespace

const CurlLib& curl_lib() {
  static const CurlLib lib = open_curl();
  return lib;
}

}  // namespace vantrel::api::detail
