/*
 * Alternates between trying to take the objects and sleeping on their futex words until the wait
 * is met, fails or times out. Each round snapshots the words, tries the objects, then prepares the
 * sleep from that snapshot. Waiting for any takes the first object that yields; waiting for all
 * checks readiness, then takes the set with rollback. Results leave through one closing step that
 * settles wake-ups if the thread slept.
 */
#include "platform/src/kernel/wait.h"

#include "platform/src/kernel/futex.h"
#include "synchapi.h"
#include "winerror.h"
#include "platform/src/kernel/errors.h"

namespace platform::kernel {
namespace {

DWORD ResultFor(TakeResult how, unsigned index) {
  return (how == TakeResult::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
}

// Takes every object or none; an object that turned out not ready undoes the others.
bool TryTakeAll(Waitable* const* objects, unsigned count, const uint32_t* start, TakeResult* results) {
  for (unsigned i = 0; i < count; ++i) {
    // The object that stops the loop was not taken, so the undo starts one below it: a stop at
    // index 2 undoes 1, then 0.
    results[i] = objects[i]->TryTake(start[i]);
    if (results[i] == TakeResult::NotReady || results[i] == TakeResult::Failed) {
      while (i-- > 0) objects[i]->UndoTake(results[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

DWORD WaitForObjects(Waitable* const* objects, unsigned count, bool waitAll, DWORD milliseconds) {
  // count must not exceed MAXIMUM_WAIT_OBJECTS, the size of these arrays.
  uint32_t start[MAXIMUM_WAIT_OBJECTS];
  uint32_t observed[MAXIMUM_WAIT_OBJECTS];
  uint32_t expected[MAXIMUM_WAIT_OBJECTS];
  std::atomic<uint32_t>* words[MAXIMUM_WAIT_OBJECTS];
  TakeResult results[MAXIMUM_WAIT_OBJECTS];
  for (unsigned i = 0; i < count; ++i) {
    words[i] = objects[i]->Word();
    start[i] = words[i]->load(std::memory_order_acquire);
  }
  bool slept = false;
  // After a sleep, a single-waiter wake-up that this waiter did not use goes on to the next.
  auto finish = [&](DWORD result, int takenIndex) {
    if (slept) {
      for (unsigned i = 0; i < count; ++i) {
        // Success codes stay below WAIT_TIMEOUT (258): the highest is WAIT_ABANDONED_0 + 63 = 191,
        // while WAIT_FAILED is the largest DWORD.
        const bool taken = waitAll ? (result < WAIT_TIMEOUT) : static_cast<int>(i) == takenIndex;
        if (taken)
          objects[i]->TakenAfterSleep();
        else
          objects[i]->PassOnWakeUp();
      }
    }
    return result;
  };
  Deadline deadline;
  bool deadlineSet = false;
  for (;;) {
    // Observe first, then try: any change after the observation makes the sleep return.
    for (unsigned i = 0; i < count; ++i) observed[i] = words[i]->load(std::memory_order_seq_cst);
    if (!waitAll) {
      for (unsigned i = 0; i < count; ++i) {
        const TakeResult how = objects[i]->TryTake(start[i]);
        if (how == TakeResult::Taken || how == TakeResult::Abandoned) return finish(ResultFor(how, i), static_cast<int>(i));
        if (how == TakeResult::Failed) return finish(WithLastError(ERROR_INVALID_PARAMETER, WAIT_FAILED), -1);
      }
    } else {
      bool allReady = true;
      for (unsigned i = 0; i < count && allReady; ++i) allReady = objects[i]->IsReady();
      if (allReady) {
        if (TryTakeAll(objects, count, start, results)) {
          for (unsigned i = 0; i < count; ++i)
            if (results[i] == TakeResult::Abandoned) return finish(ResultFor(TakeResult::Abandoned, i), -1);
          return finish(WAIT_OBJECT_0, -1);
        }
        continue;  // something moved between the check and the take: look again
      }
    }
    if (milliseconds == 0) return finish(WAIT_TIMEOUT, -1);
    if (!deadlineSet) {
      // Set once, before the first sleep, so later wake-ups do not lengthen the wait.
      deadline = DeadlineAfter(milliseconds);
      deadlineSet = true;
    } else if (HasPassed(deadline)) {
      return finish(WAIT_TIMEOUT, -1);
    }
    // If an object refuses to prepare, the sleep is skipped, outcome stays ValueChanged, and only
    // those already prepared get DoneSleeping.
    unsigned prepared = 0;
    while (prepared < count && objects[prepared]->PrepareToSleep(observed[prepared], expected[prepared])) ++prepared;
    FutexWaitResult outcome = FutexWaitResult::ValueChanged;
    if (prepared == count) {
      outcome = count == 1 ? FutexWait(words[0], expected[0], deadline)
                           : FutexWaitMany(words, expected, count, deadline);
      slept = true;
    }
    for (unsigned i = 0; i < prepared; ++i) objects[i]->DoneSleeping();
    // A timed-out sleep is not returned here: the next round tries the objects once more before
    // HasPassed ends the wait.
    if (outcome == FutexWaitResult::Failed) return finish(WithLastError(ERROR_NOT_SUPPORTED, WAIT_FAILED), -1);
  }
}

}  // namespace platform::kernel
