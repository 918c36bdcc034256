// libcurl, loaded with dlopen when the first request goes to the container
// engine.
//
// Only hosts that run a container engine need an HTTP client; libcurl
// brings some twenty libraries with it (TLS, Kerberos, LDAP, SSH, IDN, ...).
// Loading it on first use keeps them, and the time the loader spends binding
// them, out of every agent that never talks to an engine.
#pragma once

#include <curl/curl.h>

#include "agent/utils/error.h"

namespace vestro {

// The libcurl entry points the engine client uses.
struct CurlLibrary {
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  // The multi interface: several transfers side by side on one thread.
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_wait)(CURLM*, struct curl_waitfd*, unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
};

// The library, loaded and globally initialised on the first call (once per
// process, whichever thread comes first); the later calls return the same
// table, or the same error: "libcurl is not available: <loader's reason>".
[[nodiscard]] Result<const CurlLibrary*> LoadCurl();

}  // namespace vestro
