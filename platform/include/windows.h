// The Win32 subset this platform supplies. Module code includes this, as it would on Windows.
#pragma once

#include "winnt.h"
#include "guiddef.h"
#include "winerror.h"
#include "errhandlingapi.h"
#include "crtwide.h"
#include "winnls.h"
#include "stringapiset.h"
#include "handleapi.h"
#include "interlockedapi.h"
#include "synchapi.h"
#include "processthreadsapi.h"
#include "fileapi.h"
#include "sysinfoapi.h"
#include "timezoneapi.h"
#include "securitybaseapi.h"
#include "winbase.h"
#include "libloaderapi.h"
#include "winuser.h"
#include "winreg.h"
#include "computerinfo.h"

// COM and OLE Automation, as windows.h brings them in unless WIN32_LEAN_AND_MEAN is set.
#ifndef WIN32_LEAN_AND_MEAN
#include "objbase.h"
#include "oleauto.h"
#endif
