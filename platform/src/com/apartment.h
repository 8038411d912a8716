// Apartment bookkeeping shared by the COM runtime's parts.
#pragma once

#include <thread>

#include "comruntime.h"

namespace platform::com::detail {

// Who registered a class object: the MTA, or one single-threaded apartment (its thread).
struct ApartmentOwner {
  bool multiThreaded = false;
  std::thread::id thread;
};

// The calling thread's apartment as an owner; only meaningful when CallerMayUseCom().
ApartmentOwner CurrentOwner();

// The calling thread is in an apartment, or it has none but the MTA is alive: threads without
// COM may use the MTA's objects while some thread keeps the MTA initialised.
bool CallerMayUseCom();

// Drops the class objects an apartment registered; called when it ends.
void RevokeRegistrationsOf(const ApartmentOwner& owner);

// The installed ProgID resolver, or nullptr.
ProgIdResolver CurrentProgIdResolver();

}  // namespace platform::com::detail
