// The machine's namespace of named kernel objects: one file per name under
// <root>/BaseNamedObjects holding the object's shared state, mapped by every process that
// has the object open.
//
// Lifetime. Each process that has an object open holds one shared flock on its file; the
// kernel drops it when the process ends, however it ends. Opening and closing are
// serialised by an exclusive flock on <root>/BaseNamedObjects/.lock. An open that finds the
// file without any holder treats the object as gone (its last handle was closed, or every
// holder died) and starts it afresh in place, as Windows would create a new object. Two
// processes with the same root therefore share objects, and two roots never do.
//
// Space. An object file's blocks are reserved before it is mapped, so a full disk makes
// Create*W of a name never used on this machine fail with ERROR_DISK_FULL instead of
// faulting on the first store to the state. Files stay when their last holder goes, so the
// names a program uses can be made again however full the disk is.
//
// Names: "Global\" and "Local\" name the same single-session namespace; no other backslash
// is allowed (ERROR_PATH_NOT_FOUND); at most 260 characters (ERROR_FILENAME_EXCED_RANGE);
// case-sensitive. A name is stored readably (with % escapes) when short enough, else as a
// hash, and always in full inside the file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/src/kernel/object.h"

// Internal to the platform library: no interposable exports, no PLT calls inside it.
#pragma GCC visibility push(hidden)
namespace platform::kernel {

// The mapping of one named object's file in this process.
class NamedSection {
 public:
  NamedSection(std::string path, int fd, void* mapping);
  ~NamedSection();
  NamedSection(const NamedSection&) = delete;
  NamedSection& operator=(const NamedSection&) = delete;

  void* state() const;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
  int mFd;
  void* mMapping;
};

struct NamedOpenResult {
  Ref<KernelObject> object;
  DWORD error = 0;      // when `object` is null
  bool existed = false;  // the object was there already (ERROR_ALREADY_EXISTS for Create*)
};

struct NamedObjectKind {
  ObjectType type;
  // Sets up the state of a new object (the memory is zeroed).
  std::function<void(void* state)> initialize;
  // Wraps a mapped section in its kernel object; `isNew` when `initialize` just ran.
  std::function<Ref<KernelObject>(std::unique_ptr<NamedSection>, bool isNew)> wrap;
};

// Create*W (create = true) or Open*W (create = false) of a named object. `mode` is the file
// mode of a new object (from its security descriptor).
NamedOpenResult OpenNamedObject(const NamedObjectKind& kind, const char16_t* name, bool create, mode_t mode);

// Drops the object from this process's lookup of open named objects (its last handle is gone).
void ForgetNamedObject(const NamedSection& section, const KernelObject* object);

}  // namespace platform::kernel
#pragma GCC visibility pop
