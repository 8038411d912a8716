// g_Log lives in storage that is constant-initialised, and is constructed by the first and
// destroyed by the last CommonLogLifetime (one per file that includes common_log.h). Static
// initialisation and destruction run on one thread, so the count needs no lock.
#include "logging/common_log.h"

#include <new>

namespace {

union CommonLogStorage {
  constexpr CommonLogStorage() : unused() {}
  ~CommonLogStorage() {}
  char unused;
  CCommonLog log;
};

CommonLogStorage g_storage;
int g_lifetimes = 0;

}  // namespace

constinit CCommonLog& g_Log = g_storage.log;

namespace logging_detail {

CommonLogLifetime::CommonLogLifetime() {
  if (g_lifetimes++ == 0) new (&g_storage.log) CCommonLog();
}

CommonLogLifetime::~CommonLogLifetime() {
  if (--g_lifetimes == 0) g_storage.log.~CCommonLog();
}

}  // namespace logging_detail
