// The record queue's waits, each ended by every path that must end it: a
// producer blocked on a full queue goes on when the consumer takes a record
// and when the consumer abandons the queue; a consumer asleep on an empty
// queue wakes when a record comes. A wake-up dropped would leave a thread
// blocked for ever, so each scenario runs in a child with a bounded wait.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../thread/lock_test_util.h"
#include "ends_in_time.h"
#include "log/message_queue.h"

namespace {

using namespace Velk;
using ends_in_time::EndsInChild;
using ends_in_time::Within;

struct number {
  int value = 0;
};
using queue = CMessageQueue<number>;

bool PushValue(queue& q, int value) {
  number record{value};
  return q.Push(record);
}

// Producers blocked on a full queue of one cell each go on, one per record
// the consumer takes, until every record has come through in a queue that
// never held more than its limit. Without spinning, so that everybody
// sleeps.
TEST(MessageQueueWaits, BlockedProducersGoOnAsTheConsumerTakes) {
  EXPECT_TRUE(EndsInChild([] () -> std::string {
    const lock_test::MultiCpu no_spinning(0);
    queue q(1, 0);
    if (!PushValue(q, 0)) return "first push refused";
    constexpr int producers = 3;
    std::vector<std::thread> threads;
    for (int p = 1; p <= producers; ++p) threads.emplace_back([&q, p] { PushValue(q, p); });
    if (!Within(ends_in_time::patience, [&] { return q.WaitingProducers() == producers; }))
      return "the producers did not all wait";
    int sum = 0;
    for (int taken = 0; taken <= producers; ++taken) {
      if (q.Pushed() - q.Taken() > q.GetLimit()) return "more than the limit queued";
      number out;
      while (!q.TryPop(out)) q.WaitForRecord();
      sum += out.value;
    }
    for (std::thread& t : threads) t.join();
    if (sum != 0 + 1 + 2 + 3) return "sum " + std::to_string(sum);
    return q.WaitingProducers() == 0 ? "" : "producers still counted";
  }));
}

// The consumer gone: every producer blocked on the full queue comes back
// with false, its record untouched, and later pushes fail at once.
TEST(MessageQueueWaits, AbandonReleasesEveryBlockedProducer) {
  EXPECT_TRUE(EndsInChild([] () -> std::string {
    const lock_test::MultiCpu no_spinning(0);
    queue q(1, 0);
    if (!PushValue(q, 7)) return "first push refused";
    std::atomic<int> refused{0}, kept{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p)
      threads.emplace_back([&] {
        number record{40};
        if (!q.Push(record)) ++refused;
        if (record.value == 40) ++kept;
      });
    if (!Within(ends_in_time::patience, [&] { return q.WaitingProducers() == 2; }))
      return "the producers did not wait";
    q.Abandon();
    for (std::thread& t : threads) t.join();
    if (refused != 2 || kept != 2) return "refused " + std::to_string(refused) + ", kept " + std::to_string(kept);
    if (PushValue(q, 8)) return "a push after the abandon went in";
    number out;
    if (!q.TryPop(out) || out.value != 7 || q.TryPop(out)) return "the queue's content changed";
    return "";
  }));
}

// A consumer asleep on an empty queue wakes for the record a producer
// pushes, with the queue's spin and without it.
TEST(MessageQueueWaits, SleepingConsumerWakesForARecord) {
  for (const std::int64_t spinning : {0, 1}) {
    SCOPED_TRACE(spinning ? "spinning first" : "no spinning");
    EXPECT_TRUE(EndsInChild([spinning] () -> std::string {
      const lock_test::MultiCpu flag(spinning);
      queue q(4, 100);
      for (int round = 1; round <= 3; ++round) {
        std::atomic<bool> woke{false};
        std::thread consumer([&] {
          q.WaitForRecord();
          woke = true;
        });
        // Asleep, or about to be: it has nothing to find for a while.
        usleep(20000);
        if (woke) return "woke without a record";
        PushValue(q, round);
        consumer.join();
        number out;
        if (!q.TryPop(out) || out.value != round) return "round " + std::to_string(round) + ": no record";
      }
      return "";
    }));
  }
}

}  // namespace
