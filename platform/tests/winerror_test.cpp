/*
 * Pins down the winerror.h behaviour other code depends on: Win32-to-HRESULT mapping, severity and
 * facility bits, and a last-error value kept per thread.
 */
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

struct Win32ToHresultCase {
  LONG win32;
  HRESULT expected;
};

TEST(HresultFromWin32, MapsAsDocumented) {
  const Win32ToHresultCase cases[] = {
      {ERROR_SUCCESS, S_OK},
      {ERROR_FILE_NOT_FOUND, (HRESULT)0x80070002L},
      {ERROR_INSUFFICIENT_BUFFER, (HRESULT)0x8007007AL},
      {ERROR_ACCESS_DENIED, E_ACCESSDENIED},
      {-5, -5},
  };
  // Zero and negative inputs pass through unchanged, so -5 stays -5; only positive codes gain the
  // 0x8007 prefix.
  for (const auto& c : cases) EXPECT_EQ(HRESULT_FROM_WIN32(c.win32), c.expected) << c.win32;
}

TEST(HresultMacros, SeverityDecidesSuccess) {
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_EQ(MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x1001), (HRESULT)0x80041001L);
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
}

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_NOT_OWNER);
  // Starts nonzero so the expected 0 must come from the new thread.
  DWORD seenByOther = 1;
  std::thread([&] { seenByOther = GetLastError(); }).join();
  EXPECT_EQ(seenByOther, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

}  // namespace
