/*
 * Turns the disk state board's figures into metrics text, for an HTTP endpoint and for a file.
 * Start keeps the board and the optional file path, then starts the server if an address was
 * given; Round stamps the disks just read and rewrites the file. Both outputs come from Render,
 * which joins the board's snapshot with the reading times. Start has to come first, since Render
 * dereferences the board.
 */
#include "metrics_view.h"

#include "host/version.h"

#include <chrono>

namespace host {
namespace {

endpoints::DiskState StateOf(DiskState state) {
  switch (state) {
    case DiskState::Warning:
      return endpoints::DiskState::Warning;
    case DiskState::Critical:
      return endpoints::DiskState::Critical;
    case DiskState::Normal:
      break;
  }
  return endpoints::DiskState::Normal;
}

}  // namespace

endpoints::MetricsSnapshot MetricsSnapshotOf(const std::vector<DiskFigures>& disks,
                                             const std::map<std::string, double>& lastReading) {
  endpoints::MetricsSnapshot out;
  out.version = kVersion;
  out.disks.reserve(disks.size());
  for (const DiskFigures& d : disks) {
    endpoints::DiskFigures& f = out.disks.emplace_back();
    f.disk = d.disk;
    f.device = d.device;
    f.fstype = d.fsType;
    // A replayed disk has no size: no sample rather than a made-up 0.
    if (d.sizeBytes) f.sizeBytes = d.sizeBytes, f.freeBytes = d.freeBytes;
    f.usedPercent = d.usedPercent;
    if (d.thresholds) f.warningPercent = d.thresholds->warning, f.criticalPercent = d.thresholds->critical;
    f.state = StateOf(d.state);
    // A disk on the board that no round has stamped yet gets no reading time.
    if (auto it = lastReading.find(d.disk); it != lastReading.end()) f.lastReadingSeconds = it->second;
    f.indications = {{"warning", d.warnings}, {"critical", d.criticals}, {"cleared", d.cleared}};
  }
  return out;
}

bool MetricsPublisher::Start(std::shared_ptr<const DiskStateBoard> board, const std::optional<std::string>& listen,
                             std::optional<std::string> textfile, std::ostream& err) {
  board_ = std::move(board);
  textfile_ = std::move(textfile);
  if (!listen) return true;
  auto where = endpoints::ParseListenAddress(*listen);
  if (!where.ok()) {
    err << "wmihost run: " << where.error().message << "\n";
    return false;
  }
  // The callback calls Render through `this`, so board_ is set before this point and the publisher
  // must not move while the server runs.
  auto server = endpoints::MetricsServer::Start(*where, [this] { return Render(); });
  if (!server.ok()) {
    err << "wmihost run: " << server.error().message << "\n";
    return false;
  }
  server_ = std::move(*server);
  // The port comes from the running server, not from the text: for "localhost:0" and a server that
  // got 9105 this gives "localhost:9105". Searching from the right skips the colons inside an IPv6
  // address.
  const std::string shown = where->text.substr(0, where->text.rfind(':') + 1) + std::to_string(server_->port());
  err << "wmihost: metrics on http://" << shown << "/metrics"
      << (where->loopback ? "" : " (reachable from other machines)") << "\n";
  return true;
}

void MetricsPublisher::Round(const std::vector<DiskReading>& readings, std::ostream& err) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : readings) lastReading_[r.name] = now;
  }
  if (!textfile_) return;
  const wbem::Status written = endpoints::WriteFileAtomically(*textfile_, Render(), endpoints::kTextfileMode);
  // A failing write is reported once, not every round.
  const std::string error = written.ok() ? std::string() : written.error().message;
  if (!error.empty() && error != lastError_) err << "wmihost: notice: " << error << "\n";
  // Success stores an empty string, so the same failure is reported again after a good write in
  // between.
  lastError_ = error;
}

std::string MetricsPublisher::Render() const {
  std::map<std::string, double> times;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the lock is not held while the board is read and the text rendered.
    times = lastReading_;
  }
  return endpoints::RenderMetrics(MetricsSnapshotOf(board_->Snapshot(), times));
}

}  // namespace host
