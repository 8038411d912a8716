// RAII holders: put() frees first, release() hands ownership out, moves transfer it, and
// com_ptr keeps AddRef/Release balanced; the exception barriers map errors to codes.
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <holders.h>
#include <windows.h>

#include "support/counting_object.h"

namespace {

std::vector<int> g_closed;

struct FakeTraits {
  using type = int;
  static int invalid() noexcept { return -1; }
  static void close(int h) noexcept { g_closed.push_back(h); }
};
using unique_fake = unique_any<FakeTraits>;

TEST(UniqueAny, ClosesExactlyOnceWhateverPathOwnershipTakes) {
  g_closed.clear();
  {
    unique_fake a(1);
    EXPECT_TRUE(a);
    *a.put() = 2;  // put() closed 1 first
    unique_fake b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 2);
    unique_fake c(3);
    c = std::move(b);  // closes 3
    const int handed = unique_fake(4).release();
    EXPECT_EQ(handed, 4);
    c.reset(5);  // closes 2
    unique_fake none;
    EXPECT_FALSE(none);
    none.reset();
  }
  EXPECT_EQ(g_closed, (std::vector<int>{1, 3, 2, 5}));
}

TEST(UniqueAny, HandleKindsHaveTheirOwnInvalidValue) {
  EXPECT_FALSE(unique_handle());
  EXPECT_FALSE(unique_file());
  EXPECT_EQ(unique_file().get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(unique_handle().get(), nullptr);
  static_assert(!std::is_same_v<unique_handle, unique_file>);
}

TEST(ComPtr, KeepsReferencesBalanced) {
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
    EXPECT_EQ(object.refs(), 2u);
    b = b;  // self-assignment keeps the reference
    EXPECT_EQ(object.refs(), 2u);
    IDispatch* out = nullptr;
    EXPECT_EQ(b.copy_to(&out), S_OK);
    EXPECT_EQ(object.refs(), 3u);
    com_ptr<IDispatch> adopted;
    adopted.attach(out);  // no AddRef
    EXPECT_EQ(object.refs(), 3u);
    IDispatch* detached = adopted.detach();
    EXPECT_EQ(object.refs(), 3u);
    detached->Release();
    EXPECT_EQ(b.copy_to(static_cast<IDispatch**>(nullptr)), E_POINTER);
    (void)b.put();  // releases
    EXPECT_EQ(object.refs(), 1u);
  }
  EXPECT_EQ(object.refs(), 0u);
}

TEST(ComPtr, QueryAndAs) {
  qxtest::CountingObject plain(false);
  com_ptr<IUnknown> unknown(plain.unknown());
  EXPECT_FALSE(unknown.query<IDispatch>());
  com_ptr<IDispatch> dispatch;
  EXPECT_EQ(unknown.as(dispatch), E_NOINTERFACE);
  EXPECT_FALSE(dispatch);
  EXPECT_EQ(plain.refs(), 1u);

  qxtest::CountingObject object;
  com_ptr<IUnknown> other(object.unknown());
  EXPECT_EQ(other.as(dispatch), S_OK);
  EXPECT_EQ(object.refs(), 2u);
  IDispatch* raw = nullptr;
  EXPECT_EQ(other.as(&raw), S_OK);
  raw->Release();
  dispatch.reset();
  other.reset();
  EXPECT_EQ(object.refs(), 0u);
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
    object.AddRef();
    EXPECT_TRUE(v);
    unique_variant moved(std::move(v));
    EXPECT_FALSE(v);
    taken = moved.release();
    EXPECT_FALSE(moved);
  }
  EXPECT_EQ(object.refs(), 1u);
  unique_variant adopted(taken);
  EXPECT_EQ(taken.vt, VT_EMPTY);
  adopted.reset();
  EXPECT_EQ(object.refs(), 0u);
}

TEST(ExceptionBarrier, MapsExceptionsToCodes) {
  EXPECT_EQ(platform::ComBarrier([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(platform::ComBarrier([]() -> HRESULT { throw std::runtime_error("x"); }), E_UNEXPECTED);
  EXPECT_EQ(platform::ComBarrier([]() -> HRESULT { return S_FALSE; }), S_FALSE);
  SetLastError(0);
  EXPECT_EQ(platform::Win32Barrier(FALSE, []() -> BOOL { throw std::bad_alloc(); }), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
