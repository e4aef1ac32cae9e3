#pragma once
// libcurl's entry points, opened on first use instead of at start-up: the window's first frame
// makes no request, and the library with its TLS, LDAP and SSH dependencies costs start-up tens of
// milliseconds. When it cannot be opened every handle comes back null, which the callers already
// answer as a request that could not be sent.

#include <curl/curl.h>

namespace vantrel::api::detail {

struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_url_strerror) url_strerror;
};

// Opens the library the first time (thread-safe); never null entries.
const CurlLib& curl_lib();

}  // namespace vantrel::api::detail
