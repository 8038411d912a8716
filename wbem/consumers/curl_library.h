// libcurl, loaded the first time a mail is sent: libcurl and the thirty-odd libraries it
// needs (TLS, Kerberos, LDAP, compression) are mapped only by a process that sends mail,
// not by every wmihost that watches disks.
#pragma once

#include <curl/curl.h>

#include <string>

namespace wbem::consumers {

// The part of libcurl's API the mail consumer uses.
struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library, loaded once per process and kept; null with `error` naming the file and
// the loader's reason when it cannot be loaded.
const CurlLibrary* FindCurlLibrary(std::string& error);

}  // namespace wbem::consumers
