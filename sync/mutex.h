// CMutex: an unnamed Win32 mutex, created on first use, that serialises the threads of one
// process. It never fails its caller: a kernel call that fails is reported as an Error entry
// in the mutex's own server log ("Mutex::" source), and when the mutex can't be created the
// guarded code runs unserialised.
#pragma once

#include <windows.h>

#include <atomic>

#include "logging/server_log.h"

class CMutex {
 public:
  // Configures the server log (its status is ignored); the mutex itself is made by Lock.
  CMutex();
  virtual ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Returns owning the mutex (recursively, as Win32 mutexes count), or at once when it can't
  // be created. An abandoned mutex is owned too, and logged.
  virtual void Lock();
  // Gives back one ownership taken by Lock. Nothing happens before the first Lock.
  virtual void Unlock();

  // Creates the mutex when there is none yet; whether there is one now. Two threads that
  // come here together end up with the same mutex.
  bool EnsureCreated();

 private:
  // The Error entry, carrying the thread's last error.
  void LogLastError();

  std::atomic<HANDLE> mHandle;
  CServerLog mServerLog;
};
