// A COM object that a test owns (on its stack or in a member) instead of one that deletes
// itself: one reference, the test's own, is taken at construction and never given back, so
// after the code under test has given back all of its references the object is still there
// for the test to check the count. Over-release by the code under test reaches zero and
// deletes an object it never owned, which the sanitizers report.
#pragma once

#include <comobject.h>

namespace qxtesting {

template <class... Interfaces>
class OwnedComObject : public ComObject<Interfaces...> {
 public:
  OwnedComObject() noexcept { this->AddRef(); }
  ~OwnedComObject() override = default;

  // References held besides the test's own.
  LONG ExtraRefs() const { return static_cast<LONG>(this->RefCount()) - 1; }
};

}  // namespace qxtesting
