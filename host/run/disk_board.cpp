/*
 * Keeps the latest reading per disk name under one mutex, handing out copies that stay valid after
 * the lock is released.
 */
#include "run/disk_board.h"

namespace host {

std::vector<DiskReading> DiskBoard::Snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<DiskReading> out;
  for (const auto& [name, reading] : latest_) out.push_back(reading);
  return out;
}

DiskReading DiskBoard::Update(const DiskReading& reading) {
  std::lock_guard lock(mutex_);
  // Leaves an existing entry untouched, so the old reading can be copied before being overwritten.
  auto [it, added] = latest_.try_emplace(reading.name, reading);
  DiskReading previous = it->second;
  it->second = reading;
  return added ? reading : previous;
}

void DiskBoard::Remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  latest_.erase(name);
}

}  // namespace host
