// The registrar: writes and removes the registry entries of an in-process server, from a
// registry script (the .rgs syntax, usually resource "REGISTRY" of the module) or from a fixed
// table compiled into the module.
//
// Script syntax:
//
//   HKCR
//   {
//       NoRemove AppID
//       {
//           '%APPID%' = s 'Name'
//           'Name.DLL' { val AppID = s '%APPID%' }
//       }
//   }
//
// A root (HKCR, HKCU, HKLM, HKU, HKCC or their long names) holds keys. A key is an optional
// modifier (ForceRemove, NoRemove, Delete), a name (a bare word or 'quoted'), an optional
// default value and an optional { body } of keys and `val Name = value`. Values: s 'text'
// (REG_SZ), e 'text' (REG_EXPAND_SZ), d 123 or d '0x1F' (REG_DWORD), b '0A1B' (REG_BINARY),
// m 'a' 'b' ... (REG_MULTI_SZ). In quoted text '' stands for one quote. Tokens are separated by
// blanks.
//
// Replacements: %NAME% is replaced by the value added for NAME (compared without regard to
// case), %% by one %. An unknown name, a name of 32 characters or more and a % without its
// partner fail with DISP_E_EXCEPTION, as does a script that does not parse; nothing is written
// then. Values are inserted as they are: a value meant for a quoted script string must have
// its quotes doubled by the caller.
//
// Register: each key is opened (read, create subkeys, set values) or created non-volatile;
// ForceRemove deletes the key's tree first; Delete deletes the key's tree and skips its body;
// strings are written with their terminator. Unregister: a key's body first, then its declared
// values are deleted (a missing one is fine); ForceRemove deletes the key's tree; an unmarked
// key is deleted only when no subkeys are left; NoRemove keys stay; missing keys are skipped.
// Registry failures end the run with HRESULT_FROM_WIN32 of the error; what was done stays.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "winnt.h"
#include "winreg.h"
#include "wtypes.h"

#ifndef DISP_E_EXCEPTION
#define DISP_E_EXCEPTION ((HRESULT)0x80020009L)
#endif

enum REGISTRY_KEY_MARKING { REGKEY_PLAIN = 0, REGKEY_NOREMOVE = 1, REGKEY_FORCEREMOVE = 2 };

// One row of a fixed registration table: a key path below the table's root, its marking and
// optionally one REG_SZ value (valueName nullptr: none; TEXT(""): the key's default value).
// Register: rows in order; a ForceRemove row deletes its key's tree before writing it.
// Unregister: rows in reverse order, each key not marked NoRemove (on any of its rows) is
// deleted with everything below it; values are not deleted one by one; missing keys (errors 2
// and 3) are skipped. Replacements apply to keys, value names and data.
struct REGISTRY_TABLE_ROW {
  LPCOLESTR key;
  REGISTRY_KEY_MARKING marking;
  LPCOLESTR valueName;
  LPCOLESTR data;
};

class __attribute__((visibility("default"))) CRegistrar {
 public:
  // Adds NAME = value, replacing an earlier value of the same name.
  HRESULT AddReplacement(LPCOLESTR name, LPCOLESTR value) noexcept;
  void ClearReplacements() noexcept;

  HRESULT StringRegister(LPCOLESTR script) noexcept;
  HRESULT StringUnregister(LPCOLESTR script) noexcept;
  // The script resource `id` of `type` (e.g. TEXT("REGISTRY")) of a module: UTF-8 text, or
  // UTF-16LE with a byte-order mark. A missing resource: HRESULT_FROM_WIN32 of FindResourceW's error.
  HRESULT ResourceRegister(HINSTANCE module, UINT id, LPCOLESTR type) noexcept;
  HRESULT ResourceUnregister(HINSTANCE module, UINT id, LPCOLESTR type) noexcept;

  HRESULT TableRegister(HKEY root, const REGISTRY_TABLE_ROW* rows, size_t count) noexcept;
  HRESULT TableUnregister(HKEY root, const REGISTRY_TABLE_ROW* rows, size_t count) noexcept;

 private:
  HRESULT RunScript(std::u16string_view script, bool doRegister) noexcept;
  HRESULT RunResource(HINSTANCE module, UINT id, LPCOLESTR type, bool doRegister) noexcept;

  std::vector<std::pair<std::u16string, std::u16string>> mReplacements;
};
