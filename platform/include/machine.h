// The machine root: one directory that stands for one Windows machine (drive C:, the
// registry store, the namespace of named kernel objects). Linux-facing API for the WMI
// service, the host and tests; module code never includes this.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "winnt.h"

namespace platform {

// Absolute path of the machine root, created (with its standard folders: C/WINDOWS,
// C/WINDOWS/system32/wbem/logs, BaseNamedObjects) on first use. From WMIHOST_ROOT (made
// absolute); otherwise /var/lib/wmihost for root and $XDG_STATE_HOME/wmihost
// (~/.local/state/wmihost) for other users. The returned reference stays valid for the
// life of the process, even across ResetMachineRootForTesting.
const std::string& MachineRoot();

// Re-reads the root from the environment. For tests that switch roots inside one process;
// objects already open keep the root they were opened under.
void ResetMachineRootForTesting();

// The path MachineRoot() stands for, without creating anything: for a process that may not
// own the root (another account's command) and must not make folders in it.
std::string MachineRootPath();

// Creates the POSIX folder `path` and each missing parent, owner-only (0700) whatever the
// umask. 0, or the errno of the first folder that could not be made, whose path goes to
// *failed.
int MakeDirectories(const std::string& path, std::string* failed = nullptr);

// What the machine keeps is its owner's alone: no other account may read a file of it or
// hold a lock on one (a held lock stalls the service).
inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyFolderMode = 0700;

// open(2) of one of the machine's own files (lock files, databases), never through a
// symbolic link: created 0600 whatever the umask, and an existing regular file of this
// account with other bits (left by an older version) is tightened to 0600. The descriptor,
// or -1 with errno set.
int OpenOwnerOnly(const std::string& path, int flags);

// Drops the group and other bits of `path` (file or folder, not followed through a link)
// when it belongs to this account; nothing when it is missing or someone else's.
void TightenToOwner(const std::string& path);

// Makes sure the SQLite database `path` is owner-only before SQLite opens it: SQLite gives
// its journal, WAL and shared-memory files the database file's permissions. Tightens those
// companions where an older version left them readable to others.
void PrepareOwnerOnlyDatabase(const std::string& path);

// The SQLite database `path` as a URI that reads it without writing anything, not even the
// shared-memory index (SQLite then reads the WAL itself): what is left when the disk is full.
std::string ReadWithoutWritingUri(const std::string& path);

// <root>/BaseNamedObjects: one file per named kernel object (mutex, event, semaphore).
std::string NamedObjectsDirectory();

// A Windows path mapped to this machine: `path` is the POSIX path, or empty with `error`
// holding the Win32 error (ERROR_INVALID_NAME, ERROR_BAD_PATHNAME, ERROR_PATH_NOT_FOUND).
struct MappedPath {
  std::string path;
  DWORD error = 0;
  [[nodiscard]] explicit operator bool() const { return error == 0; }
};

// Maps a Windows path to a file under the root, resolving each existing component without
// regard to case as Windows does (C:\Windows\System32 and C:\WINDOWS\system32 are one
// folder); components that do not exist yet keep the caller's spelling. Drive X: is the
// folder <root>/X. Both \ and / separate; "." and ".." are resolved (never above the drive);
// trailing dots and blanks of a component are dropped, as Win32 does; \\?\ is accepted.
// Absolute POSIX paths ("/var/log/x") pass through, with \ and doubled separators read as
// one /; relative paths stay relative to the current directory. UNC paths are not supported (ERROR_BAD_PATHNAME).
// CaseLookup::kAsSpelled skips the look-up and gives the caller's spelling: for a caller that
// tries that first (a path that opens as spelled maps to itself) and maps again if it fails.
enum class CaseLookup { kResolve, kAsSpelled };
MappedPath TryMapWindowsPath(std::u16string_view windowsPath, CaseLookup lookup = CaseLookup::kResolve);

// The same, with an empty string for a path that cannot be mapped.
std::string MapWindowsPath(std::u16string_view windowsPath);

// The Windows spelling of a POSIX path: C:\... for a path inside a drive folder of the root,
// otherwise the POSIX path itself.
std::u16string WindowsPathFromPosix(std::string_view posixPath);

// What GetWindowsDirectoryW and GetSystemDirectoryW report.
inline constexpr std::u16string_view kWindowsDirectory = u"C:\\WINDOWS";
inline constexpr std::u16string_view kSystemDirectory = u"C:\\WINDOWS\\system32";

// Fixes what GetLocalTime reports (and, through the local zone, GetSystemTime and
// GetSystemTimeAsFileTime) to `localTime`; the clock stands still until the next call.
// nullptr restores the real clock. The tick count is not affected.
void SetLocalTimeForTesting(const SYSTEMTIME* localTime);
// Fixes the clock to the UTC instant `utcTime` instead: GetLocalTime, GetTimeZoneInformation's
// period in force and the local file time conversions follow the zone at that instant, so a
// test can stand on either side of a daylight saving change. nullptr restores the real clock.
void SetSystemTimeForTesting(const SYSTEMTIME* utcTime);

}  // namespace platform
