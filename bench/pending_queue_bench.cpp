// Records per second through PendingIndicationQueue (AppendBatch from 1 or 16 producer
// threads, one consumer that waits for the named event, resets it and drains with
// TakeFront), beside the floor: the same traffic through a std::mutex, a std::deque and a
// condition variable, in the same run.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "monitor/pending_indication_queue.h"
#include "testing/machine_root.h"

namespace {

// A machine root of the benchmark's own (the event is a named object), made before main.
qxtesting::ScopedMachineRoot g_root;

constexpr size_t kRecordsPerIteration = 16384;

DiskThresholdEvent SampleRecord(size_t n) {
  return DiskThresholdEvent{TEXT("C:"), DISK_THRESHOLD_WARNING, 80, static_cast<ULONG>(n)};
}

// The module's queue, used as the sinks and the worker use it.
struct ModuleQueue {
  ModuleQueue() {
    CQueueMutexHold hold;
    PendingIndicationQueue::Clear();
    if (!g_hSensorEventAvail) g_hSensorEventAvail = CreateEventW(nullptr, TRUE, FALSE, SENSOR_EVENT_NAME);
  }
  void Append(const std::vector<DiskThresholdEvent>& batch) { PendingIndicationQueue::AppendBatch(batch); }
  // Takes `count` records: wait, reset, drain, again.
  void Consume(size_t count) {
    DiskThresholdEvent record;
    for (size_t taken = 0; taken < count;) {
      WaitForSingleObject(g_hSensorEventAvail, INFINITE);
      ResetEvent(g_hSensorEventAvail);
      while (PendingIndicationQueue::TakeFront(record)) ++taken;
    }
    benchmark::DoNotOptimize(record);
  }
};

// The floor: the least a locked queue with a wake-up must cost.
struct StdQueue {
  void Append(const std::vector<DiskThresholdEvent>& batch) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mRecords.insert(mRecords.end(), batch.begin(), batch.end());
    }
    mAvailable.notify_one();
  }
  void Consume(size_t count) {
    DiskThresholdEvent record;
    for (size_t taken = 0; taken < count; ++taken) {
      std::unique_lock<std::mutex> hold(mMutex);
      mAvailable.wait(hold, [this] { return !mRecords.empty(); });
      record = std::move(mRecords.front());
      mRecords.pop_front();
    }
    benchmark::DoNotOptimize(record);
  }
  std::mutex mMutex;
  std::condition_variable mAvailable;
  std::deque<DiskThresholdEvent> mRecords;
};

// range(0) producers, range(1) records per batch.
template <class Queue>
void BM_Queue(benchmark::State& state) {
  const size_t producers = static_cast<size_t>(state.range(0));
  const size_t batchSize = static_cast<size_t>(state.range(1));
  const size_t batchesPerProducer = kRecordsPerIteration / producers / batchSize;
  const size_t total = batchesPerProducer * batchSize * producers;
  Queue queue;
  std::vector<DiskThresholdEvent> batch;
  for (size_t i = 0; i < batchSize; ++i) batch.push_back(SampleRecord(i));
  for (auto _ : state) {
    std::thread consumer([&] { queue.Consume(total); });
    std::vector<std::thread> threads;
    for (size_t p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (size_t b = 0; b < batchesPerProducer; ++b) queue.Append(batch);
      });
    }
    for (auto& t : threads) t.join();
    consumer.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "batch"})->Args({1, 1})->Args({16, 1})->Args({1, 4})->Args({16, 4});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Queue, ModuleQueue)->Apply(Shapes);
BENCHMARK_TEMPLATE(BM_Queue, StdQueue)->Apply(Shapes);

}  // namespace
