// Per-thread apartment state: CoInitializeEx counts successes per thread; the MTA lives while
// at least one thread is initialised in it.
#include "apartment.h"

#include <atomic>

#include "combaseapi.h"

namespace platform::com::detail {
namespace {

// Counts threads, not CoInitializeEx calls: a thread that initialises the MTA twice adds one here,
// and its own count holds the two.
std::atomic<int> g_mtaThreads{0};

void LeaveApartment(Apartment model) {
  if (model == Apartment::MultiThreaded) {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last MTA thread.
    // Until then the MTA's registrations stay, whichever thread made them.
    if (g_mtaThreads.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      RevokeRegistrationsOf(ApartmentOwner{true, {}});
    }
  } else {
    RevokeRegistrationsOf(ApartmentOwner{false, std::this_thread::get_id()});
  }
}

struct ThreadState {
  int count = 0;
  Apartment model = Apartment::None;
  // A thread that ends without balancing CoInitializeEx leaves its apartment here, so the
  // MTA does not stay alive for ever.
  ~ThreadState() {
    if (count > 0) LeaveApartment(model);
  }
};

thread_local ThreadState t_state;

}  // namespace

// A thread with no apartment of its own is reported as the MTA, because CallerMayUseCom admits it
// only while the MTA is alive.
ApartmentOwner CurrentOwner() {
  if (t_state.count > 0 && t_state.model == Apartment::SingleThreaded) {
    return ApartmentOwner{false, std::this_thread::get_id()};
  }
  return ApartmentOwner{true, {}};
}

bool CallerMayUseCom() { return t_state.count > 0 || g_mtaThreads.load(std::memory_order_acquire) > 0; }

}  // namespace platform::com::detail

namespace platform::com {

Apartment CurrentApartment() {
  using detail::t_state;
  if (t_state.count > 0) return t_state.model;
  return detail::g_mtaThreads.load(std::memory_order_acquire) > 0 ? Apartment::ImplicitMultiThreaded
                                                                  : Apartment::None;
}

}  // namespace platform::com

using platform::com::Apartment;
using platform::com::detail::t_state;

extern "C" HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  constexpr DWORD kKnown = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
  if (pvReserved || (dwCoInit & ~kKnown)) return E_INVALIDARG;
  // The multithreaded model has no flag of its own here: leaving out COINIT_APARTMENTTHREADED
  // selects it.
  const Apartment model =
      (dwCoInit & COINIT_APARTMENTTHREADED) ? Apartment::SingleThreaded : Apartment::MultiThreaded;
  if (t_state.count > 0) {
    if (t_state.model != model) return RPC_E_CHANGED_MODE;  // not counted
    // S_FALSE is a counted success and needs its own CoUninitialize. After S_OK and S_FALSE the
    // count is 2, so only the second CoUninitialize leaves the apartment.
    ++t_state.count;
    return S_FALSE;
  }
  t_state.model = model;
  t_state.count = 1;
  if (model == Apartment::MultiThreaded) platform::com::detail::g_mtaThreads.fetch_add(1, std::memory_order_acq_rel);
  return S_OK;
}

extern "C" HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

extern "C" void CoUninitialize() {
  if (t_state.count == 0) return;
  if (--t_state.count > 0) return;
  const Apartment model = t_state.model;
  // The state is cleared before LeaveApartment, so class objects released by the revocation
  // already see this thread outside its apartment.
  t_state.model = Apartment::None;
  platform::com::detail::LeaveApartment(model);
}
