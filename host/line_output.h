// Where the printer's lines go: the run's standard output, written so that a stop can always
// interrupt a write. A pipe or terminal is written through a non-blocking open file description
// of its own (whoever else holds the descriptor keeps it as it was) and a socket with
// non-blocking sends, so a write that has to wait for a reader waits in poll() beside a give-up
// event. Regular files are written as they are: their writes wait for nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace host {

class LineOutput {
 public:
  // Writes to the descriptor of `out` from here on (`out` is flushed first and stays the
  // caller's).
  explicit LineOutput(FILE* out);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes `line` and a newline, whole lines one at a time. False, and the line counted as
  // dropped, when the output has been given up on (before or during the write; a line cut off
  // part-way stays cut off) or the write failed.
  bool WriteLine(std::string_view line);
  // From any thread: a write waiting for the reader ends at once, and every later line is dropped.
  void GiveUp();

  uint64_t written() const { return written_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  bool WriteAll(std::string_view bytes);
  // Waits until the output takes more or the output is given up on; false for the latter.
  bool WaitWritable();

  int fd_ = -1;        // where lines go
  int ownFd_ = -1;     // our own description of a pipe or terminal; closed here
  int giveUpFd_ = -1;  // eventfd, readable once GiveUp ran
  bool socket_ = false;
  std::atomic<bool> givenUp_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex mutex_;  // one line at a time
};

}  // namespace host
