// RAII holders: put() frees first, release() hands ownership out, moves transfer it, and
// com_ptr keeps AddRef/Release balanced; the exception barriers map errors to codes.
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <holders.h>
#include <windows.h>
#include <winsock2.h>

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

// The release holders give back what a wait took, once, and leave the handle open.
TEST(UniqueAny, ReleaseHoldersGiveBackWhatAWaitTookExactlyOnce) {
  const unique_handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  const unique_handle semaphore(CreateSemaphoreW(nullptr, 1, 1, nullptr));
  ASSERT_TRUE(mutex && semaphore);
  {
    ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
    const unique_mutex_release owned(mutex.get());
    const unique_semaphore_release counted(semaphore.get());
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
  }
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
    unique_wsacleanup winsock(WSAStartup(MAKEWORD(2, 2), &data) == 0);
    ASSERT_TRUE(winsock);
    winsock.reset();  // ends here, not again at the end of the scope
  }
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(UniqueAny, ProcessHeapBlockIsFreedAndCanBeHandedOut) {
  unique_process_heap_ptr<BYTE> block(static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64)));
  ASSERT_TRUE(block);
  EXPECT_EQ(block.get()[63], 0);
  BYTE* raw = block.release();
  EXPECT_FALSE(block);
  block.reset(raw);  // freed once, at the end of the scope (asan checks)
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
