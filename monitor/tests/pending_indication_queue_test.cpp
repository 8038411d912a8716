// The pending indication queue: order, the announcement through the named event, dropping
// while no event provider exists, clearing, and many producers with one consumer (also
// under ThreadSanitizer).
#include "monitor/pending_indication_queue.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/machine_root.h"

namespace {

DiskThresholdEvent Record(const CWideString& name, ULONG kind, ULONG threshold, ULONG observed) {
  return DiskThresholdEvent{name, kind, threshold, observed};
}

// Takes everything queued now.
std::vector<DiskThresholdEvent> TakeAll() {
  std::vector<DiskThresholdEvent> taken;
  DiskThresholdEvent record;
  while (PendingIndicationQueue::TakeFront(record)) taken.push_back(record);
  return taken;
}

bool IsSignalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// What an event provider object does to the queue: at construction, under one hold of the
// mutex, discard what is left and open the event; at shutdown close and null it.
void OpenSensorEvent() {
  CQueueMutexHold hold;
  PendingIndicationQueue::Clear();
  g_hSensorEventAvail = CreateEventW(nullptr, TRUE, FALSE, SENSOR_EVENT_NAME);
}

void CloseSensorEvent() {
  CQueueMutexHold hold;
  if (g_hSensorEventAvail) CloseHandle(g_hSensorEventAvail);
  g_hSensorEventAvail = nullptr;
}

class PendingIndicationQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenSensorEvent();
    ASSERT_NE(g_hSensorEventAvail, nullptr) << GetLastError();
  }
  void TearDown() override {
    CloseSensorEvent();
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
  }
  qxtesting::ScopedMachineRoot mRoot;
};

TEST_F(PendingIndicationQueueTest, BatchesComeOutInTheOrderOfTheirRecordsAndAreAnnounced) {
  const std::vector<DiskThresholdEvent> first = {Record(TEXT("C:"), 2, 80, 85), Record(TEXT("D:"), 1, 90, 95),
                                                 Record(TEXT("E:"), 2, 70, 71)};
  const std::vector<DiskThresholdEvent> second = {Record(TEXT("C:"), 1, 90, 99), Record(TEXT("F:\\mnt"), 2, 1, 4)};
  EXPECT_FALSE(IsSignalled(g_hSensorEventAvail));
  EXPECT_TRUE(PendingIndicationQueue::AppendBatch(first));
  EXPECT_TRUE(IsSignalled(g_hSensorEventAvail));
  EXPECT_TRUE(PendingIndicationQueue::AppendBatch(std::vector<DiskThresholdEvent>(second)));

  std::vector<DiskThresholdEvent> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(TakeAll(), expected);

  DiskThresholdEvent untouched = Record(TEXT("keep"), 7, 8, 9);
  EXPECT_FALSE(PendingIndicationQueue::TakeFront(untouched));
  EXPECT_EQ(untouched, Record(TEXT("keep"), 7, 8, 9));
}

TEST_F(PendingIndicationQueueTest, RecordsAreCopiedInAndOut) {
  std::vector<DiskThresholdEvent> batch = {Record(TEXT("C:"), 1, 90, 95)};
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch(batch));
  batch[0].mDiskName[0] = TEXT('X');  // the caller's record is its own
  DiskThresholdEvent taken;
  ASSERT_TRUE(PendingIndicationQueue::TakeFront(taken));
  EXPECT_EQ(taken, Record(TEXT("C:"), 1, 90, 95));
}

TEST_F(PendingIndicationQueueTest, WithoutTheEventABatchIsDroppedAndTheQueueKept) {
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record(TEXT("C:"), 2, 80, 85)}));
  CloseSensorEvent();
  EXPECT_FALSE(PendingIndicationQueue::IsSensorEventSet());
  EXPECT_FALSE(PendingIndicationQueue::AppendBatch({Record(TEXT("D:"), 1, 90, 95)}));
  // What was queued before the provider went away stays until the next provider's start.
  EXPECT_EQ(PendingIndicationQueue::Size(), 1u);
  OpenSensorEvent();
  EXPECT_TRUE(TakeAll().empty());
}

// The worker resets the event before it drains: a batch appended while it drains leaves
// the event signalled, so the worker wakes again.
TEST_F(PendingIndicationQueueTest, BatchAppendedWhileDrainingSignalsAgain) {
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record(TEXT("C:"), 2, 80, 85), Record(TEXT("D:"), 2, 80, 85)}));
  ASSERT_TRUE(IsSignalled(g_hSensorEventAvail));
  ResetEvent(g_hSensorEventAvail);
  DiskThresholdEvent record;
  ASSERT_TRUE(PendingIndicationQueue::TakeFront(record));
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch({Record(TEXT("E:"), 1, 90, 91)}));
  EXPECT_EQ(TakeAll().size(), 2u);
  EXPECT_TRUE(IsSignalled(g_hSensorEventAvail));
}

// Fills the queue to its limit with records named "full".
void FillToLimit() {
  std::vector<DiskThresholdEvent> batch(PENDING_QUEUE_LIMIT, Record(TEXT("full"), 2, 80, 85));
  ASSERT_TRUE(PendingIndicationQueue::AppendBatch(std::move(batch)));
  ASSERT_EQ(PendingIndicationQueue::Size(), PENDING_QUEUE_LIMIT);
}

// Returns once `producer` is waiting for room (it cannot get past the full queue otherwise).
void AwaitWaitingProducer() {
  while (PendingIndicationQueue::WaitingProducers() == 0) std::this_thread::yield();
}

TEST_F(PendingIndicationQueueTest, AProducerFacingAFullQueueWaitsUntilARecordIsTaken) {
  FillToLimit();
  std::thread producer([] { EXPECT_TRUE(PendingIndicationQueue::AppendBatch({Record(TEXT("late"), 1, 90, 95)})); });
  AwaitWaitingProducer();
  EXPECT_EQ(PendingIndicationQueue::Size(), PENDING_QUEUE_LIMIT) << "appended past the limit";
  DiskThresholdEvent record;
  ASSERT_TRUE(PendingIndicationQueue::TakeFront(record));
  producer.join();
  EXPECT_EQ(PendingIndicationQueue::WaitingProducers(), 0);
  const std::vector<DiskThresholdEvent> rest = TakeAll();
  ASSERT_EQ(rest.size(), PENDING_QUEUE_LIMIT);
  EXPECT_EQ(rest.back(), Record(TEXT("late"), 1, 90, 95));  // nothing lost, still in order
}

// The provider going away (or a new one clearing the queue) must not leave producers stuck.
TEST_F(PendingIndicationQueueTest, AWaitingProducerIsReleasedWhenTheProviderGoesOrTheQueueIsCleared) {
  FillToLimit();
  std::thread cleared([] { EXPECT_TRUE(PendingIndicationQueue::AppendBatch({Record(TEXT("after clear"), 1, 90, 95)})); });
  AwaitWaitingProducer();
  {
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
  }
  cleared.join();
  EXPECT_EQ(TakeAll(), std::vector<DiskThresholdEvent>{Record(TEXT("after clear"), 1, 90, 95)});

  FillToLimit();
  std::thread dropped([] { EXPECT_FALSE(PendingIndicationQueue::AppendBatch({Record(TEXT("dropped"), 1, 90, 95)})); });
  AwaitWaitingProducer();
  {
    CQueueMutexHold hold;  // what the last provider object's shutdown does
    CloseHandle(g_hSensorEventAvail);
    g_hSensorEventAvail = nullptr;
    PendingIndicationQueue::CloseDrainedEvent();
  }
  dropped.join();
  EXPECT_EQ(PendingIndicationQueue::Size(), PENDING_QUEUE_LIMIT);  // the late batch was dropped whole
}

// Records of the concurrency tests: the producer in the name, the producer's running
// number in `mThreshold`, the batch's size in `mKind` and the position in it in `mObserved`.
DiskThresholdEvent Numbered(int producer, ULONG number, ULONG batchSize, ULONG position) {
  return Record(TEXT("P") + CWideString(1, static_cast<WCHAR>(TEXT('A') + producer)), batchSize, number, position);
}

int ProducerOf(const DiskThresholdEvent& record) { return record.mDiskName[1] - TEXT('A'); }

// Checks what one consumer takes: each producer's records in their order with no
// duplicate and, unless a Clear may cut a batch the consumer has begun, every batch whole
// and contiguous (appended under one hold of the mutex).
class TakenChecker {
 public:
  TakenChecker(int producers, bool wholeBatches)
      : mNext(static_cast<size_t>(producers), 0), mWholeBatches(wholeBatches) {}

  void Take(const DiskThresholdEvent& record) {
    if (mWholeBatches) CheckBatch(record);
    size_t producer = static_cast<size_t>(ProducerOf(record));
    // Clear may skip records, never reorder or repeat them.
    EXPECT_GE(record.mThreshold, mNext[producer]) << "out of order or taken twice";
    mNext[producer] = record.mThreshold + 1;
    ++mTaken;
  }
  bool BetweenBatches() const { return mRemainingInBatch == 0; }
  size_t Taken() const { return mTaken; }
  ULONG NextOf(int producer) const { return mNext[static_cast<size_t>(producer)]; }

 private:
  void CheckBatch(const DiskThresholdEvent& record) {
    if (mRemainingInBatch == 0) {
      EXPECT_EQ(record.mObserved, 0u) << "a batch began in its middle";
      mRemainingInBatch = record.mKind;
      mBatchProducer = ProducerOf(record);
    } else {
      EXPECT_EQ(ProducerOf(record), mBatchProducer) << "another batch inside a batch";
    }
    --mRemainingInBatch;
  }

  std::vector<ULONG> mNext;
  bool mWholeBatches;
  ULONG mRemainingInBatch = 0;
  int mBatchProducer = -1;
  size_t mTaken = 0;
};

// Producer `p` appends `batches` batches of 1 to 5 records.
ULONG Produce(int p, int batches) {
  ULONG number = 0;
  for (int b = 0; b < batches; ++b) {
    ULONG size = static_cast<ULONG>(1 + (b + p) % 5);
    std::vector<DiskThresholdEvent> batch;
    for (ULONG i = 0; i < size; ++i) batch.push_back(Numbered(p, number++, size, i));
    EXPECT_TRUE(PendingIndicationQueue::AppendBatch(std::move(batch)));
  }
  return number;
}

TEST_F(PendingIndicationQueueTest, ManyProducersOneConsumerTakeEveryRecordOnceInOrder) {
  constexpr int kProducers = 16;
  constexpr int kBatches = 300;
  std::vector<ULONG> produced(kProducers, 0);
  size_t total = 0;
  for (int p = 0; p < kProducers; ++p) {
    for (int b = 0; b < kBatches; ++b) total += static_cast<size_t>(1 + (b + p) % 5);
  }

  TakenChecker checker(kProducers, true);
  std::thread consumer([&] {
    // The worker's protocol: wait, reset, then drain until empty.
    HANDLE event = g_hSensorEventAvail;
    while (checker.Taken() < total) {
      ASSERT_EQ(WaitForSingleObject(event, 30000), WAIT_OBJECT_0) << "an announcement was lost";
      ResetEvent(event);
      DiskThresholdEvent record;
      while (PendingIndicationQueue::TakeFront(record)) checker.Take(record);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) producers.emplace_back([&, p] { produced[p] = Produce(p, kBatches); });
  for (auto& t : producers) t.join();
  consumer.join();

  EXPECT_EQ(checker.Taken(), total);
  EXPECT_TRUE(checker.BetweenBatches());
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(checker.NextOf(p), produced[p]) << "producer " << p;
  EXPECT_EQ(PendingIndicationQueue::Size(), 0u);
}

// Clear may discard any records, even the rest of a batch the consumer has begun, but what
// the consumer takes stays in order and is never taken twice.
TEST_F(PendingIndicationQueueTest, ClearWhileProducersRunKeepsWhatIsTakenInOrder) {
  constexpr int kProducers = 16;
  constexpr int kBatches = 200;
  std::atomic<int> producersLeft{kProducers};
  TakenChecker checker(kProducers, false);
  std::thread consumer([&] {
    DiskThresholdEvent record;
    while (producersLeft.load() > 0) {
      if (PendingIndicationQueue::TakeFront(record)) checker.Take(record);
    }
    while (PendingIndicationQueue::TakeFront(record)) checker.Take(record);
  });
  std::thread clearer([&] {
    while (producersLeft.load() > 0) {
      CQueueMutexHold hold;
      PendingIndicationQueue::Clear();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      Produce(p, kBatches);
      producersLeft--;
    });
  }
  for (auto& t : producers) t.join();
  clearer.join();
  consumer.join();
  EXPECT_EQ(PendingIndicationQueue::Size(), 0u);
  {
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
  }
  EXPECT_TRUE(TakeAll().empty());
}

}  // namespace
