// A COM object that a test owns (on its stack or in a member) instead of one that deletes
// itself: one reference, the test's own, is taken at construction and never given back, so
// after the code under test has given back all of its references the object is still there
// for the test to check the count. Over-release by the code under test reaches zero and
// stops the test at once, naming what happened.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <comobject.h>

namespace qxtesting {

template <class... Interfaces>
class OwnedComObject : public ComObject<Interfaces...> {
 public:
  OwnedComObject() noexcept { this->AddRef(); }
  ~OwnedComObject() override = default;

  // The test owns the object (often on its stack), so the count never deletes it: reaching
  // zero means the code under test released a reference it never had.
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = this->DropReference();
    if (left == 0) {
      std::fputs("a test-owned COM object was released once too often\n", stderr);
      std::abort();
    }
    return left;
  }

  // References held besides the test's own.
  LONG ExtraRefs() const { return static_cast<LONG>(this->RefCount()) - 1; }
};

}  // namespace qxtesting
