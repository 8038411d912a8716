/*
 * Carries each round of disk readings through the state board and reports what came of it. Apply
 * looks up the thresholds, lets the board judge the readings and has the state file written; the
 * outcome it returns is what RaiseCleared later turns into indications. The board is shared with
 * other holders, while the file writer and the memory of a failed write belong to the keeper.
 */
#include "disk_watch.h"

#include <unordered_map>

#include <casefold.h>
#include <utf.h>

#include "thresholds.h"
#include "time_text.h"
#include "wmi_client.h"

namespace host {

ThresholdLookup LookupThresholdsIn(IWbemServices* ns) {
  // Keyed by the folded name: the query by name compares without regard to case.
  struct Row {
    ThresholdPair pair;
    bool several = false;
  };
  // Shared with the returned function, so the rows live as long as any copy of it and later
  // changes in the service do not show in it.
  auto rows = std::make_shared<std::unordered_map<std::u16string, Row>>();
  ObjectList objects;
  if (SUCCEEDED(QueryObjects(ns, std::string("SELECT * FROM ") + kThresholdClass, objects))) {
    for (const auto& object : objects) {
      const std::optional<std::string> name = GetString(object.get(), u"Name");
      if (!name) continue;
      // A second row under the same folded name is not added, and that marks the name as
      // ambiguous: rows for "/Data" and "/data" share one entry, and a lookup of either then finds
      // no thresholds. A third row keeps the mark, since it is not added either.
      const auto [row, added] = rows->try_emplace(platform::FoldCase(platform::ToUtf16(*name)));
      row->second.several = !added;
      // A row without a value counts as having 0 there; it is still a row, unlike a disk that has
      // none.
      row->second.pair = {GetUInt32(object.get(), u"WarningThreshold").value_or(0),
                          GetUInt32(object.get(), u"CriticalThreshold").value_or(0)};
    }
  }
  return [rows](const std::string& disk) -> std::optional<ThresholdPair> {
    const auto row = rows->find(platform::FoldCase(platform::ToUtf16(disk)));
    if (row == rows->end() || row->second.several) return std::nullopt;
    return row->second.pair;
  };
}

HRESULT BuildClearedIndication(IWbemClassObject* indicationClass, const Clearing& clearing,
                               const std::string& systemName, SystemTime now, com_ptr<IWbemClassObject>& out) {
  HRESULT hr = indicationClass->SpawnInstance(0, out.put());
  if (FAILED(hr)) return hr;
  const DiskFigures& f = clearing.figures;
  const ThresholdPair pair = f.thresholds.value_or(ThresholdPair{});
  const std::string description = "The used space on disk " + f.disk + " is back below its warning threshold (" +
                                  std::to_string(f.usedPercent) + "% used, warning " + std::to_string(pair.warning) +
                                  "%); it was " + std::string(DiskStateName(clearing.before)) + ".";
  IWbemClassObject* o = out.get();
  // The first property that cannot be put stops the chain and its code is returned. `out` then
  // holds a half-filled instance, so callers must check the result before using it.
  hr = PutString(o, u"Disk", f.disk);
  if (SUCCEEDED(hr)) hr = PutString(o, u"PreviousState", DiskStateName(clearing.before));
  if (SUCCEEDED(hr)) hr = PutUInt32(o, u"ObservedValue", f.usedPercent);
  if (SUCCEEDED(hr)) hr = PutUInt32(o, u"WarningThreshold", pair.warning);
  if (SUCCEEDED(hr)) hr = PutUInt32(o, u"CriticalThreshold", pair.critical);
  if (SUCCEEDED(hr)) hr = PutString(o, u"Description", description);
  if (SUCCEEDED(hr)) hr = PutString(o, u"IndicationTime", CimDateTime(now));
  if (SUCCEEDED(hr) && !systemName.empty()) hr = PutString(o, u"SystemName", systemName);
  return hr;
}

DiskStateKeeper::DiskStateKeeper(std::shared_ptr<DiskStateBoard> board, std::string systemName, std::ostream& err)
    : board_(std::move(board)), systemName_(std::move(systemName)), err_(err), file_(DiskStateFilePath()) {}

RoundOutcome DiskStateKeeper::Apply(IWbemServices* thresholds, const std::vector<DiskReading>& readings) {
  // The thresholds are read anew for each round, so a changed row takes effect with the next one.
  // A state file that cannot be written does not alter the outcome.
  RoundOutcome outcome = board_->ApplyRound(readings, LookupThresholdsIn(thresholds), std::chrono::system_clock::now());
  WriteFile();
  return outcome;
}

void DiskStateKeeper::WriteFile() {
  std::string error;
  // Called whether or not the round changed anything, as the writer skips equal figures. After a
  // failure it has nothing to compare with, so a success here means the file was really written.
  const bool written = file_.Write(board_->Snapshot(), error);
  // Said once while it fails, and once when it works again: the state is shown, not needed.
  if (!written && !writeFailing_) err_ << "wmihost: notice: cannot write the disk state: " << error << "\n";
  if (written && writeFailing_) err_ << "wmihost: notice: the disk state is written again\n";
  writeFailing_ = !written;
}

HRESULT DiskStateKeeper::RaiseCleared(IWbemServices* qxq, EventChannel& channel, const RoundOutcome& outcome) {
  if (outcome.cleared.empty()) return S_OK;
  com_ptr<IWbemClassObject> cls;
  HRESULT hr = GetObjectByPath(qxq, "QX_DiskThresholdClearedIndication", cls);
  if (FAILED(hr)) return hr;
  // One time for the whole round, so all its indications carry the same IndicationTime.
  const SystemTime now = std::chrono::system_clock::now();
  ObjectList events;
  for (const Clearing& clearing : outcome.cleared) {
    com_ptr<IWbemClassObject> event;
    hr = BuildClearedIndication(cls.get(), clearing, systemName_, now, event);
    // Nothing has been sent yet at this point, so one clearing that cannot be built means none of
    // the round is raised.
    if (FAILED(hr)) return hr;
    events.push_back(event);
  }
  // Plain pointers for the call; `events` holds the references and must outlive Indicate.
  std::vector<IWbemClassObject*> raw;
  for (auto& event : events) raw.push_back(event.get());
  hr = channel.Indicate(static_cast<LONG>(raw.size()), raw.data());
  return hr == WBEM_E_PROVIDER_NOT_FOUND ? S_OK : hr;
}

void DiskStateKeeper::Forget(const std::string& disk) {
  board_->Forget(disk);
  WriteFile();
}

}  // namespace host
