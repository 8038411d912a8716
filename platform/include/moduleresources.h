// How a module carries its resources (registrar scripts, the type library, strings).
//
// A module defines one exported table, in exactly one of its source files:
//
//   static const char kScript[] = "HKCR\n{\n ... }\n";            // UTF-8, or UTF-16LE with a BOM
//   static const char kTypeLib[] = "QXTYPELIB 1\n...";             // typelib.h documents the format
//   static const QX_RESOURCE kResources[] = {
//       {TEXT("REGISTRY"), MAKEINTRESOURCEW(101), kScript, sizeof kScript - 1},
//       {TEXT("TYPELIB"), MAKEINTRESOURCEW(1), kTypeLib, sizeof kTypeLib - 1},
//   };
//   static const QX_STRING_RESOURCE kStrings[] = {{100, TEXT("Name")}};
//   QX_DEFINE_MODULE_RESOURCES(kResources, kStrings);
//
// FindResourceW, LoadResource, SizeofResource and LoadStringW find the table through the
// module's export QxModuleResources (add it to a version script that limits the exports). The
// data is used in place: it must be static and stays valid while the module is loaded.
#pragma once

#include "winnt.h"
#include "winuser.h"

struct QX_RESOURCE {
  LPCWSTR type;  // a string, or MAKEINTRESOURCEW(n)
  LPCWSTR name;  // likewise
  const void* data;
  DWORD size;  // bytes
};

struct QX_STRING_RESOURCE {
  UINT id;
  LPCWSTR text;  // terminated; its length is the string's length
};

struct QX_MODULE_RESOURCES {
  DWORD version;  // QX_MODULE_RESOURCES_VERSION
  const QX_RESOURCE* resources;
  DWORD resourceCount;
  const QX_STRING_RESOURCE* strings;
  DWORD stringCount;
};

#define QX_MODULE_RESOURCES_VERSION 1
#define QX_MODULE_RESOURCES_SYMBOL "QxModuleResources"

#define QX_DEFINE_MODULE_RESOURCES(resources, strings)                                                    \
  extern "C" __attribute__((visibility("default"))) const QX_MODULE_RESOURCES QxModuleResources = {      \
      QX_MODULE_RESOURCES_VERSION, resources, (DWORD)(sizeof(resources) / sizeof((resources)[0])), strings, \
      (DWORD)(sizeof(strings) / sizeof((strings)[0]))}
