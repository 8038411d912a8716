// A SAFEARRAY vector filled from a list, for tests that hand arrays to the code under test.
#pragma once

#include <initializer_list>

#include <holders.h>

namespace qxtesting {

// A vector of vt from `lower`, element i put from values[i] (a BSTR, a VARIANT*, or a pointer
// to the value); empty if any of that fails.
inline unique_safearray MakeSafeArrayVector(VARTYPE vt, LONG lower, std::initializer_list<void*> values) {
  unique_safearray array(SafeArrayCreateVector(vt, lower, static_cast<ULONG>(values.size())));
  long long offset = 0;  // a vector may end at the largest LONG: no index past it is formed
  for (void* value : values) {
    LONG index = static_cast<LONG>(lower + offset++);
    if (!array || FAILED(SafeArrayPutElement(array.get(), &index, value))) return unique_safearray();
  }
  return array;
}

}  // namespace qxtesting
