// Shell functions the service uses.
#pragma once

#include "winnt.h"

extern "C" {
// Splits a command line into arguments by the shell's rules: the first argument (the program)
// ends at whitespace, or at the closing quote when it starts with one, and backslashes are
// plain in it. In the others, 2n backslashes before a quote give n backslashes and the quote
// opens or closes a quoted part, 2n+1 give n backslashes and a literal quote, "" inside a
// quoted part is one literal quote, and backslashes before anything else are plain. An empty
// line gives the running program's path. The array and its strings are one LocalAlloc block
// (free with LocalFree); NULL with the last error set on failure.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
}
