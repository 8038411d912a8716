// libcurl, loaded the first time a mail is sent: libcurl and the thirty-odd libraries it
// needs (TLS, Kerberos, LDAP, compression) are mapped only by a process that sends mail,
// not by every wmihost that watches disks.
#pragma once

#include <curl/curl.h>

#include <string>

namespace wbem::consumers {

// The part of libcurl's API the consumers use.
struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library, loaded once per process and kept; null with `error` naming the file and
// the loader's reason when it cannot be loaded.
const CurlLibrary* FindCurlLibrary(std::string& error);

// Owners of a handle and a list made by the library they are freed through.
struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

}  // namespace wbem::consumers
