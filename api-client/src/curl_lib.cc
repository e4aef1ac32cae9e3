#include "curl_lib.h"

#include <dlfcn.h>

#include "runtime/log_line.h"

namespace vantrel::api::detail {
namespace {

CURLcode no_easy_option(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_info(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLSHcode no_share_option(CURLSH*, CURLSHoption, ...) { return CURLSHE_NOT_BUILT_IN; }

// What stands in when the library is missing: no handle is ever made, so nothing else is called
// with one.
CurlLib absent() {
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
  };
}

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
  void* sym = dlsym(lib, name);
  if (!sym) return false;
  slot = reinterpret_cast<F>(sym);
  return true;
}

CurlLib open_curl() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  CurlLib c{};
  bool ok = lib != nullptr;
  ok = ok && bind(lib, "curl_global_init", c.global_init) &&
       bind(lib, "curl_easy_init", c.easy_init) && bind(lib, "curl_easy_setopt", c.easy_setopt) &&
       bind(lib, "curl_easy_perform", c.easy_perform) &&
       bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
       bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
       bind(lib, "curl_share_init", c.share_init) &&
       bind(lib, "curl_share_setopt", c.share_setopt) &&
       bind(lib, "curl_share_cleanup", c.share_cleanup) &&
       bind(lib, "curl_slist_append", c.slist_append) &&
       bind(lib, "curl_slist_free_all", c.slist_free_all) && bind(lib, "curl_url", c.url) &&
       bind(lib, "curl_url_cleanup", c.url_cleanup) && bind(lib, "curl_url_get", c.url_get) &&
       bind(lib, "curl_url_set", c.url_set) && bind(lib, "curl_free", c.free);
  if (ok) return c;
  const char* why = dlerror();
  rt::log_event(spdlog::level::err, "vantrel_lib::http", "the HTTP library could not be loaded",
                {{"error", why ? why : "missing entry point"}});
  // The library stays open: handles made before a failed lookup never exist, but it costs nothing.
  return absent();
}

}  // namespace

const CurlLib& curl_lib() {
  static const CurlLib lib = open_curl();
  return lib;
}

}  // namespace vantrel::api::detail
