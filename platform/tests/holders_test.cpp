// RAII holders: put() frees first, release() hands ownership out, moves transfer it, and
// com_ptr keeps AddRef/Release balanced; the exception barriers map errors to codes.
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <holders.h>
#include <utf.h>
#include <windows.h>
#include <winsock2.h>

#include "support/counting_object.h"
#include "testing/safearray_vector.h"

namespace {

// Each test runs a holder through the ways it can gain or lose a resource, then checks from
// outside that the resource was freed once: a list of closed fake handles, a Win32 or Winsock call
// that must now fail, or the reference count of a stack object. The later tests walk SAFEARRAYs,
// comparing the visited elements as text and checking who owns each copy. The closed list is
// global because a traits class has only static functions, so a test that reads it must clear it
// first.
std::vector<int> g_closed;

struct FakeTraits {
  using type = int;
  // Since -1 is the empty value, a -1 in the closed list would mean that an empty or moved-from
  // holder had closed something.
  static int invalid() noexcept { return -1; }
  static void close(int h) noexcept { g_closed.push_back(h); }
};
using unique_fake = unique_any<FakeTraits>;

TEST(UniqueAny, ClosesExactlyOnceWhateverPathOwnershipTakes) {
  g_closed.clear();
  {
    unique_fake a(1);
    // The holder converts to bool by comparing with the invalid value, so 1 counts as held here
    // and -1 would not.
    EXPECT_TRUE(a);
    *a.put() = 2;  // put() closed 1 first
    unique_fake b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 2);
    unique_fake c(3);
    c = std::move(b);  // closes 3
    // The temporary dies at the end of this statement; release() has emptied it by then, so 4 must
    // not show up in the closed list.
    const int handed = unique_fake(4).release();
    EXPECT_EQ(handed, 4);
    c.reset(5);  // closes 2
    unique_fake none;
    EXPECT_FALSE(none);
    none.reset();
  }
  // put() closes 1, the move assignment closes 3, reset(5) closes 2 and the end of the scope
  // closes 5. The 4 is absent because it was handed out, and resetting an empty holder adds
  // nothing.
  EXPECT_EQ(g_closed, (std::vector<int>{1, 3, 2, 5}));
}

TEST(UniqueAny, HandleKindsHaveTheirOwnInvalidValue) {
  EXPECT_FALSE(unique_handle());
  EXPECT_FALSE(unique_file());
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, while calls such as CreateMutexW return
  // null. Each holder needs the right one, or a failed call would look like a held handle.
  EXPECT_EQ(unique_file().get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(unique_handle().get(), nullptr);
  static_assert(!std::is_same_v<unique_handle, unique_file>);
}

// The release holders give back what a wait took, once, and leave the handle open.
TEST(UniqueAny, ReleaseHoldersGiveBackWhatAWaitTookExactlyOnce) {
  const unique_handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  // Both the initial and the maximum count are 1, so one wait empties the semaphore and one
  // release fills it.
  const unique_handle semaphore(CreateSemaphoreW(nullptr, 1, 1, nullptr));
  ASSERT_TRUE(mutex && semaphore);
  {
    ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    // These holders borrow the handles. Their destructors release the mutex and the semaphore
    // count, while the two outer holders still close the handles.
    const unique_mutex_release owned(mutex.get());
    const unique_semaphore_release counted(semaphore.get());
    // The timeout shows that the count is still taken while the holder lives, so creating it
    // released nothing.
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
  }
  // The last error is cleared first so that ERROR_NOT_OWNER below can only come from ReleaseMutex.
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex.get()));  // given back already
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  LONG previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, &previous));  // count back at its maximum
  EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // handle still open
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(UniqueAny, WinsockSessionIsBalancedOnce) {
  WSADATA data;
  {
    // The holder keeps a success flag instead of a handle: WSAStartup returns 0 on success, so the
    // comparison yields true and one WSACleanup is owed.
    unique_wsacleanup winsock(WSAStartup(MAKEWORD(2, 2), &data) == 0);
    ASSERT_TRUE(winsock);
    winsock.reset();  // ends here, not again at the end of the scope
  }
  // Winsock counts startups. With the single one already balanced by reset(), a further cleanup
  // has no session to end and fails.
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(UniqueAny, ProcessHeapBlockIsFreedAndCanBeHandedOut) {
  unique_process_heap_ptr<BYTE> block(static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64)));
  ASSERT_TRUE(block);
  // Index 63 is the last of the 64 bytes, so the zero fill is checked at the far end of the block.
  EXPECT_EQ(block.get()[63], 0);
  BYTE* raw = block.release();
  EXPECT_FALSE(block);
  block.reset(raw);  // freed once, at the end of the scope (asan checks)
}

TEST(ComPtr, KeepsReferencesBalanced) {
  // The object lives on the stack and starts with a count of 0, so reaching 0 again means balance
  // and must not delete it.
  qxtest::CountingObject object;
  {
    com_ptr<IDispatch> a(&object);  // borrowed pointer: AddRef'd
    EXPECT_EQ(object.refs(), 1u);
    com_ptr<IDispatch> b = a;
    EXPECT_EQ(object.refs(), 2u);
    com_ptr<IUnknown> unknown = a;  // converting copy
    EXPECT_EQ(object.refs(), 3u);
    b = std::move(a);
    EXPECT_FALSE(a);
    // The move assignment released the reference b held and took over the one from a, so 3 becomes
    // 2: b and unknown.
    EXPECT_EQ(object.refs(), 2u);
    b = b;  // self-assignment keeps the reference
    EXPECT_EQ(object.refs(), 2u);
    IDispatch* out = nullptr;
    // copy_to adds a reference for the caller, who must release it; here adopted takes it over.
    EXPECT_EQ(b.copy_to(&out), S_OK);
    EXPECT_EQ(object.refs(), 3u);
    com_ptr<IDispatch> adopted;
    adopted.attach(out);  // no AddRef
    EXPECT_EQ(object.refs(), 3u);
    IDispatch* detached = adopted.detach();
    EXPECT_EQ(object.refs(), 3u);
    // detach() gave the reference back without releasing it, so it has to be dropped by hand,
    // which leaves b and unknown.
    detached->Release();
    EXPECT_EQ(b.copy_to(static_cast<IDispatch**>(nullptr)), E_POINTER);
    (void)b.put();  // releases
    // Only unknown still holds a reference after put() emptied b.
    EXPECT_EQ(object.refs(), 1u);
  }
  EXPECT_EQ(object.refs(), 0u);
}

TEST(ComPtr, QueryAndAs) {
  // Built with false, the object does not answer for IDispatch, which makes both kinds of query
  // fail.
  qxtest::CountingObject plain(false);
  com_ptr<IUnknown> unknown(plain.unknown());
  EXPECT_FALSE(unknown.query<IDispatch>());
  com_ptr<IDispatch> dispatch;
  EXPECT_EQ(unknown.as(dispatch), E_NOINTERFACE);
  EXPECT_FALSE(dispatch);
  // The failed queries left no reference behind; the one counted belongs to unknown.
  EXPECT_EQ(plain.refs(), 1u);

  qxtest::CountingObject object;
  com_ptr<IUnknown> other(object.unknown());
  EXPECT_EQ(other.as(dispatch), S_OK);
  EXPECT_EQ(object.refs(), 2u);
  IDispatch* raw = nullptr;
  // The raw pointer overload also returns a counted reference, but no holder owns it, hence the
  // explicit Release.
  EXPECT_EQ(other.as(&raw), S_OK);
  raw->Release();
  dispatch.reset();
  other.reset();
  EXPECT_EQ(object.refs(), 0u);
  // An empty holder has no object to ask, so the result is E_POINTER and not E_NOINTERFACE.
  EXPECT_EQ(com_ptr<IUnknown>().as(dispatch), E_POINTER);
}

TEST(UniqueVariant, ReleaseHandsOwnershipOutAndResetClears) {
  qxtest::CountingObject object;
  VARIANT taken;
  {
    unique_variant v;
    EXPECT_FALSE(v);
    v->vt = VT_UNKNOWN;
    v->punkVal = object.unknown();
    // Writing punkVal directly takes no reference, yet clearing the variant will release one. This
    // AddRef supplies it.
    object.AddRef();
    EXPECT_TRUE(v);
    unique_variant moved(std::move(v));
    EXPECT_FALSE(v);
    taken = moved.release();
    EXPECT_FALSE(moved);
  }
  // Both holders are gone, but the reference survives in the plain VARIANT that release() filled.
  EXPECT_EQ(object.refs(), 1u);
  unique_variant adopted(taken);
  // Adopting empties the source, so two variants never own the same interface pointer.
  EXPECT_EQ(taken.vt, VT_EMPTY);
  adopted.reset();
  EXPECT_EQ(object.refs(), 0u);
}

TEST(ExceptionBarrier, MapsExceptionsToCodes) {
  EXPECT_EQ(platform::ComBarrier([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  // An exception other than bad_alloc ends up as the general E_UNEXPECTED, while a returned code,
  // even S_FALSE, passes through unchanged.
  EXPECT_EQ(platform::ComBarrier([]() -> HRESULT { throw std::runtime_error("x"); }), E_UNEXPECTED);
  EXPECT_EQ(platform::ComBarrier([]() -> HRESULT { return S_FALSE; }), S_FALSE);
  SetLastError(0);
  // The first argument is the value to return when the function throws; the reason goes into the
  // thread's last error.
  EXPECT_EQ(platform::Win32Barrier(FALSE, []() -> BOOL { throw std::bad_alloc(); }), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}


// Used as a lower bound, this puts a single element on the last index a LONG can hold. A walk that
// steps its LONG index past the upper bound would overflow there.
constexpr LONG kLargestIndex = std::numeric_limits<LONG>::max();

using qxtesting::MakeSafeArrayVector;

// One visited element as "TYPE value".
std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_I4: return "I4 " + std::to_string(v.lVal);
    case VT_I8: return "I8 " + std::to_string(v.llVal);
    // The length comes from the BSTR itself, and a null pointer gets its own text so that it
    // differs from an empty string.
    case VT_BSTR: return v.bstrVal ? "BSTR " + platform::ToUtf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal))) : "BSTR null";
    // The unscaled number and the scale are printed apart: 123.45 is stored as 12345 with scale 2
    // and reads "12345e-2". The sign and the high 32 bits are not shown.
    case VT_DECIMAL: return "DECIMAL " + std::to_string(v.decVal.Lo64) + "e-" + std::to_string(v.decVal.scale);
    case VT_EMPTY: return "EMPTY";
    default: return "vt " + std::to_string(v.vt);
  }
}

TEST(ForEachSafeArrayElement, VisitsEveryElementInOrderOrRefusesTheArray) {
  LONG seven = 7, one = 1, two = 2, three = 3;
  // This value does not fit in 32 bits, so an element cut down to a LONG would print differently.
  LONGLONG big = -9000000000LL;
  unique_bstr c(SysAllocString(u"C:")), d(SysAllocString(u"D:"));
  unique_variant number, text;
  number->vt = VT_I4;
  number->lVal = 5;
  text->vt = VT_BSTR;
  text->bstrVal = SysAllocString(u"x");
  DECIMAL decimal{};
  decimal.scale = 2;
  decimal.Lo64 = 12345;
  // One array and the walk expected of it. walkAs is the type the walker is told to expect, which
  // may differ from the real one; a refused array must give an empty visited list, so refusal
  // comes before the first visit.
  struct Case {
    const char* name;
    // The array is built only when its case runs. The lambdas capture the locals above by
    // reference, so those must outlive the loop.
    std::function<unique_safearray()> make;
    VARTYPE walkAs;
    HRESULT result;
    std::vector<std::string> visited;
  } cases[] = {
      {"empty", [] { return MakeSafeArrayVector(VT_I4, 0, {}); }, VT_I4, S_OK, {}},
      {"one element", [&] { return MakeSafeArrayVector(VT_I4, 0, {&seven}); }, VT_I4, S_OK, {"I4 7"}},
      {"lower bound not 0", [&] { return MakeSafeArrayVector(VT_I4, -2, {&one, &two, &three}); }, VT_I4, S_OK,
       {"I4 1", "I4 2", "I4 3"}},
      {"64-bit elements", [&] { return MakeSafeArrayVector(VT_I8, 10, {&big}); }, VT_I8, S_OK, {"I8 -9000000000"}},
      {"BSTR, a NULL one too", [&] { return MakeSafeArrayVector(VT_BSTR, 0, {c.get(), nullptr, d.get()}); }, VT_BSTR, S_OK,
       {"BSTR C:", "BSTR null", "BSTR D:"}},
      {"VARIANT elements keep their own type", [&] { return MakeSafeArrayVector(VT_VARIANT, 1, {number.get(), text.get()}); },
       VT_VARIANT, S_OK, {"I4 5", "BSTR x"}},
      {"DECIMAL fills the whole VARIANT", [&] { return MakeSafeArrayVector(VT_DECIMAL, 0, {&decimal}); }, VT_DECIMAL, S_OK,
       {"DECIMAL 12345e-2"}},
      {"last index is the largest LONG", [&] { return MakeSafeArrayVector(VT_I4, kLargestIndex, {&seven}); }, VT_I4, S_OK,
       {"I4 7"}},
      {"wrong type", [&] { return MakeSafeArrayVector(VT_I4, 0, {&seven}); }, VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"BSTRs walked as VARIANTs", [&] { return MakeSafeArrayVector(VT_BSTR, 0, {c.get()}); }, VT_VARIANT, DISP_E_TYPEMISMATCH,
       {}},
      {"two dimensions",
       [] {
         // Each bound is an element count followed by a lower bound, so this is a 2 by 2 array
         // starting at index 0.
         SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 0}};
         return unique_safearray(SafeArrayCreate(VT_I4, 2, bounds));
       },
       VT_I4, DISP_E_BADINDEX, {}},
      {"elements past the largest LONG",
       [] { return unique_safearray(SafeArrayCreateVector(VT_I4, kLargestIndex, 2)); }, VT_I4, DISP_E_BADINDEX, {}},
      {"NULL array", [] { return unique_safearray(); }, VT_I4, E_INVALIDARG, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const unique_safearray array = k.make();
    std::vector<std::string> visited;
    EXPECT_EQ(platform::ForEachSafeArrayElement(array.get(), k.walkAs,
                                                [&](unique_variant& element) { visited.push_back(Describe(*element.get())); }),
              k.result);
    EXPECT_EQ(visited, k.visited);
  }
}

// Each element is a copy of its own: the visitor may keep it past the array, and what it does
// not keep is freed (interfaces balanced here, BSTRs under the leak checker).
TEST(ForEachSafeArrayElement, ElementsAreCopiesTheVisitorOwns) {
  qxtest::CountingObject object;
  unique_bstr stored(SysAllocString(u"kept"));
  std::vector<unique_variant> kept;
  {
    // Storing the same object twice makes the array take two references, one for each element.
    unique_safearray interfaces = MakeSafeArrayVector(VT_UNKNOWN, 0, {object.unknown(), object.unknown()});
    unique_safearray strings = MakeSafeArrayVector(VT_BSTR, 0, {stored.get(), stored.get()});
    ASSERT_EQ(object.refs(), 2u);
    EXPECT_EQ(platform::ForEachSafeArrayElement(interfaces.get(), VT_UNKNOWN,
                                                [&](unique_variant& element) {
                                                  EXPECT_EQ(element->punkVal, object.unknown());
                                                  // Two references belong to the array and one to the
                                                  // current copy. The count is 3 on the second visit
                                                  // too, so the first copy is released before the next
                                                  // is made.
                                                  EXPECT_EQ(object.refs(), 3u);
                                                }),
              S_OK);
    EXPECT_EQ(object.refs(), 2u) << "an element the visitor did not keep was released";
    // Moving the element out leaves the walker's variant empty, so the walker has nothing to free
    // afterwards.
    EXPECT_EQ(platform::ForEachSafeArrayElement(strings.get(), VT_BSTR,
                                                [&](unique_variant& element) { kept.push_back(std::move(element)); }),
              S_OK);
  }
  EXPECT_EQ(object.refs(), 0u);
  ASSERT_EQ(kept.size(), 2u);
  // Both elements were made from one string, so different pointers show that each kept copy has
  // its own buffer.
  EXPECT_NE(kept[0]->bstrVal, kept[1]->bstrVal);
  EXPECT_EQ(Describe(*kept[1].get()), "BSTR kept") << "a kept element outlives its array";
}

TEST(ForEachSafeArrayElement, AFailedVisitStopsTheWalk) {
  LONG one = 1, two = 2, three = 3;
  const unique_safearray array = MakeSafeArrayVector(VT_I4, 0, {&one, &two, &three});
  std::vector<LONG> seen;
  EXPECT_EQ(platform::ForEachSafeArrayElement(array.get(), VT_I4,
                                              [&](unique_variant& element) -> HRESULT {
                                                seen.push_back(element->lVal);
                                                // A visitor may return an HRESULT or nothing at all.
                                                // The failure at 2 becomes the result of the walk,
                                                // and 3 is never visited.
                                                return element->lVal == 2 ? E_ABORT : S_OK;
                                              }),
            E_ABORT);
  EXPECT_EQ(seen, (std::vector<LONG>{1, 2}));
  // S_FALSE from the visitor is not passed on either: a completed walk reports S_OK.
  EXPECT_EQ(platform::ForEachSafeArrayElement(array.get(), VT_I4, [](unique_variant&) { return S_FALSE; }), S_OK)
      << "a success code other than S_OK goes on";
}

}  // namespace
