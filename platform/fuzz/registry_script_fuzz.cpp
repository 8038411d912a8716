// libFuzzer target for the registrar's registry scripts: any UTF-8 text is registered and then
// unregistered with two replacements defined. The script is parsed and expanded before either
// walk touches the registry, so both must agree on whether it is valid; every result is S_OK,
// DISP_E_EXCEPTION or a registry error. The store lives under the machine root tools/fuzz
// gives each target (WMIHOST_ROOT).
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hresult_text.h"
#include "registrar.h"
#include "utf.h"

namespace {

bool Allowed(HRESULT hr) {
  return hr == S_OK || hr == DISP_E_EXCEPTION || HRESULT_FACILITY(hr) == FACILITY_WIN32;
}

[[noreturn]] void Abort(const char* what, HRESULT hr) {
  std::fprintf(stderr, "registry_script_fuzz: %s (%s)\n", what, platform::HResultHex(hr).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string script = platform::ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  CRegistrar registrar;
  if (registrar.AddReplacement(u"APPID", u"{6A3E3E2C-1B7F-4C1E-9D4B-0F5B7C1E2A10}") != S_OK ||
      registrar.AddReplacement(u"MODULE", u"/opt/quexal/lib''s/module.so") != S_OK)
    std::abort();
  const HRESULT added = registrar.StringRegister(script.c_str());
  if (!Allowed(added)) Abort("register gave an undocumented result", added);
  const HRESULT removed = registrar.StringUnregister(script.c_str());
  if (!Allowed(removed)) Abort("unregister gave an undocumented result", removed);
  if ((added == DISP_E_EXCEPTION) != (removed == DISP_E_EXCEPTION))
    Abort("register and unregister disagree on whether the script is valid", added);
  return 0;
}
