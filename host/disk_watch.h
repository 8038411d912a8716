// The watcher's side of the disk state board: each round's readings are applied with the
// thresholds the module will read, the board is written to the state file for other
// processes, and each disk back to normal is raised as QX_DiskThresholdClearedIndication
// through the service, where subscribers and permanent consumers take it like any event.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <wbemcli.h>

#include "disk_event_provider.h"
#include "disk_state.h"
#include "disk_state_file.h"

namespace host {

// Each disk's one QXVelDiskThresh row in `ns`, as the module's query by name finds it; none
// when there is no row or several, or the rows cannot be read. The rows are read once, by
// one enumeration when this is called: call it again for each round.
ThresholdLookup LookupThresholdsIn(IWbemServices* ns);

// The cleared indication of one clearing, spawned from `indicationClass`.
HRESULT BuildClearedIndication(IWbemClassObject* indicationClass, const Clearing& clearing,
                               const std::string& systemName, SystemTime now, com_ptr<IWbemClassObject>& out);

class DiskStateKeeper {
 public:
  DiskStateKeeper(std::shared_ptr<DiskStateBoard> board, std::string systemName, std::ostream& err);

  // Before the round reaches the module: applies it to the board and writes the state file
  // when the round changed it.
  RoundOutcome Apply(IWbemServices* thresholds, const std::vector<DiskReading>& readings);
  // After the module has the round: raises the round's cleared indications. No subscriber
  // (the provider not started) is not a failure.
  HRESULT RaiseCleared(IWbemServices* qxq, EventChannel& channel, const RoundOutcome& outcome);
  void Forget(const std::string& disk);

 private:
  void WriteFile();

  std::shared_ptr<DiskStateBoard> board_;
  std::string systemName_;
  std::ostream& err_;
  DiskStateFileWriter file_;
  bool writeFailing_ = false;
};

}  // namespace host
