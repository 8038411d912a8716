// The run's output: lines written whole and counted, and a write that waits for a reader who
// never comes ended by giving up, without touching how others see the descriptor.
#include "line_output.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

namespace host {
namespace {

TEST(LineOutputTest, WritesWholeLinesToAFileAndCountsThem) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    LineOutput output(file);
    EXPECT_TRUE(output.WriteLine("first"));
    EXPECT_TRUE(output.WriteLine("second line"));
    EXPECT_EQ(output.written(), 2u);
    EXPECT_EQ(output.dropped(), 0u);
  }
  std::rewind(file);
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  EXPECT_EQ(std::string(text, n), "first\nsecond line\n");
  std::fclose(file);
}

TEST(LineOutputTest, GivingUpEndsAWriteToAPipeNobodyReads) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FILE* writeEnd = fdopen(fds[1], "w");
  ASSERT_NE(writeEnd, nullptr);
  const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  {
    LineOutput output(writeEnd);
    bool result = true;
    // One line larger than the pipe: the write fills it and then has to wait for a reader.
    std::thread writer([&] { result = output.WriteLine(std::string(static_cast<size_t>(capacity) * 2, 'x')); });
    for (int queued = 0; queued < capacity;) {
      ASSERT_EQ(ioctl(fds[0], FIONREAD, &queued), 0);
      if (queued < capacity) std::this_thread::yield();
    }
    output.GiveUp();
    writer.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(output.WriteLine("later")) << "dropped at once, without waiting for the pipe";
    EXPECT_EQ(output.written(), 0u);
    EXPECT_EQ(output.dropped(), 2u);
  }
  EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << "the shared descriptor is left blocking";
  std::fclose(writeEnd);
  close(fds[0]);
}

}  // namespace
}  // namespace host
