// The metrics endpoint and textfile of `wmihost run`: the disk state board's figures in the
// exposition the endpoints render, served on the address given and written after each round.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "disk_state.h"
#include "endpoints/metrics.h"
#include "endpoints/metrics_server.h"

namespace host {

// `lastReading`: Unix time of each disk's latest reading.
endpoints::MetricsSnapshot MetricsSnapshotOf(const std::vector<DiskFigures>& disks,
                                             const std::map<std::string, double>& lastReading);

class MetricsPublisher {
 public:
  // Starts the endpoint when `listen` is given; false, with the reason written to `err`, when
  // it cannot be served (the run then stops: an operator who asked for it wants to know).
  bool Start(std::shared_ptr<const DiskStateBoard> board, const std::optional<std::string>& listen,
             std::optional<std::string> textfile, std::ostream& err);
  // After a round has reached the board: its disks' reading time, and the textfile rewritten.
  void Round(const std::vector<DiskReading>& readings, std::ostream& err);

 private:
  std::string Render() const;

  std::shared_ptr<const DiskStateBoard> board_;
  std::optional<std::string> textfile_;
  std::unique_ptr<endpoints::MetricsServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, double> lastReading_;  // mutex_
  std::string lastError_;
};

}  // namespace host
