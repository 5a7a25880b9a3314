#include "common/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedQueueIsFifoAndBounded) {
  for (size_t cap : {1u, 3u}) {
    Chan<int> q(cap);
    EXPECT_EQ(q.Cap(), cap);
    for (size_t n = 0; n < cap; ++n) ASSERT_TRUE(q.TryPut(static_cast<int>(n)));
    EXPECT_TRUE(q.TryPut(99).error().Is(kChanNotReady));
    EXPECT_EQ(q.Len(), cap);
    for (size_t n = 0; n < cap; ++n) EXPECT_EQ(q.TryTake().value(), static_cast<int>(n));
    EXPECT_TRUE(q.TryTake().error().Is(kChanNotReady));
    EXPECT_EQ(q.Len(), 0u);
  }
}

TEST(Chan, MoveOnlyItems) {
  Chan<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Put(std::make_unique<int>(5)));
  auto item = std::make_unique<int>(6);
  EXPECT_TRUE(q.TryPut(std::move(item)).error().Is(kChanNotReady));
  ASSERT_NE(item, nullptr);  // a refused TryPut leaves the item with the caller
  EXPECT_EQ(*q.Take().value(), 5);
}

TEST(Chan, CapacityZeroHoldsNothingWithoutATaker) {
  Chan<int> q(0);
  Status put = q.TryPut(1);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(kChanNotReady));
  EXPECT_TRUE(q.TryTake().error().Is(kChanNotReady));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Chan, CapacityZeroPutReturnsOnlyOnceTaken) {
  Chan<int> q(0);
  // Until a taker takes the item the putter cannot have returned.
  auto handOver = [&](int item) {
    std::atomic<bool> returned{false};
    std::jthread putter([&] {
      EXPECT_TRUE(q.Put(item));
      returned = true;
    });
    for (;;) {
      bool before = returned.load();
      EXPECT_EQ(q.Len(), 0u);  // an item handed over is never counted as queued
      auto got = q.TryTake();
      EXPECT_FALSE(before);
      if (got) {
        EXPECT_EQ(*got, item);
        break;
      }
      std::this_thread::yield();
    }
    putter.join();
    EXPECT_TRUE(returned);
  };
  handOver(7);

  // TryPut succeeds only while a taker waits, and hands the item to it; the hand-over under way
  // takes no second item, even before the taker has woken.
  Result<int> got = Fail("not taken");
  std::jthread taker([&] { got = q.Take(); });
  while (!q.TryPut(9)) std::this_thread::yield();
  EXPECT_EQ(q.Len(), 0u);
  Status second = q.TryPut(10);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kChanNotReady));
  taker.join();
  EXPECT_EQ(got.value(), 9);

  // An item handed over by TryPut counts as put: the next Put still waits for a taker, and a
  // close before one came drops its item.
  Chan<Status> done(1);
  std::jthread putter([&] { (void)done.Put(q.Put(11)); });
  auto early = done.TakeFor(50ms);
  EXPECT_FALSE(early) << "the Put returned before a taker came";
  q.Close();
  auto put = early ? std::move(early) : done.Take();
  ASSERT_TRUE(put);
  ASSERT_FALSE(*put);
  EXPECT_TRUE(put->error().Is(kChanClosed));
}

TEST(Chan, PutWaitsWhileFullAndTakeWhileEmpty) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Put(1));
  std::atomic<bool> putReturned{false};
  std::jthread putter([&] {
    EXPECT_TRUE(full.Put(2));
    putReturned = true;
  });
  EXPECT_FALSE(putReturned);  // the queue is full and nothing has been taken
  EXPECT_EQ(full.Take().value(), 1);
  putter.join();
  EXPECT_TRUE(putReturned);
  EXPECT_EQ(full.Take().value(), 2);

  Chan<int> empty(2);
  std::atomic<bool> took{false};
  Result<int> got = Fail("not taken");
  std::jthread taker([&] {
    got = empty.Take();
    took = true;
  });
  EXPECT_FALSE(took);  // nothing has been put
  ASSERT_TRUE(empty.Put(5));
  taker.join();
  EXPECT_EQ(got.value(), 5);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  struct Row {
    size_t cap;
    int items;
  };
  for (Row r : {Row{1, 1}, Row{2, 1}, Row{5, 5}}) {
    Chan<int> q(r.cap);
    for (int n = 0; n < r.items; ++n) ASSERT_TRUE(q.Put(n));
    q.Close();
    q.Close();  // closing twice is harmless
    EXPECT_TRUE(q.Closed());
    // Put after close: dropped and reported.
    EXPECT_TRUE(q.Put(100).error().Is(kChanClosed));
    EXPECT_TRUE(q.TryPut(101).error().Is(kChanClosed));
    EXPECT_EQ(q.Len(), static_cast<size_t>(r.items));
    for (int n = 0; n < r.items; ++n) EXPECT_EQ(q.Take().value(), n);
    EXPECT_TRUE(q.Take().error().Is(kChanClosed));
    EXPECT_TRUE(q.TryTake().error().Is(kChanClosed));
    EXPECT_TRUE(q.TakeFor(1h).error().Is(kChanClosed));
    EXPECT_TRUE(q.Take(std::stop_source().get_token()).error().Is(kChanClosed));
  }
}

TEST(Chan, CloseWakesEveryWaiter) {
  {
    Chan<int> q(0);
    Result<int> got = 0;
    std::jthread taker([&] { got = q.Take(); });
    q.Close();
    taker.join();
    EXPECT_TRUE(got.error().Is(kChanClosed));
  }
  {
    Chan<int> q(1);
    ASSERT_TRUE(q.Put(1));
    Status put;
    std::jthread putter([&] { put = q.Put(2); });
    q.Close();
    putter.join();
    EXPECT_TRUE(put.error().Is(kChanClosed));
    EXPECT_EQ(q.Take().value(), 1);
    EXPECT_TRUE(q.Take().error().Is(kChanClosed));
  }
  {
    // A hand-over no taker completed before the close is dropped.
    Chan<int> q(0);
    Status put;
    std::jthread putter([&] { put = q.Put(3); });
    q.Close();
    putter.join();
    EXPECT_TRUE(put.error().Is(kChanClosed));
    EXPECT_TRUE(q.Take().error().Is(kChanClosed));
  }
}

TEST(Chan, WaitsEndOnStopOrTimeout) {
  {
    Chan<int> q(1);
    std::stop_source stop;
    Result<int> got = 0;
    std::jthread taker([&] { got = q.Take(stop.get_token()); });
    stop.request_stop();
    taker.join();
    EXPECT_TRUE(got.error().Is(kChanStopped));
  }
  for (size_t cap : {0u, 1u}) {
    // A stopped Put drops its item: a full queue keeps what it had, a hand-over is taken back.
    Chan<int> q(cap);
    if (cap > 0) {
      ASSERT_TRUE(q.Put(1));
    }
    std::stop_source stop;
    Status put;
    std::jthread putter([&] { put = q.Put(2, stop.get_token()); });
    stop.request_stop();
    putter.join();
    EXPECT_TRUE(put.error().Is(kChanStopped));
    if (cap > 0) {
      EXPECT_EQ(q.TryTake().value(), 1);
    }
    EXPECT_TRUE(q.TryTake().error().Is(kChanNotReady));
  }
  {
    // A hand-over given up on leaves the count of items put as it was: the next one completes.
    Chan<int> q(0);
    std::stop_source stopped;
    stopped.request_stop();
    Status first = q.Put(1, stopped.get_token());
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().Is(kChanStopped));
    Chan<Status> done(1);
    std::jthread putter([&](std::stop_token stop) { (void)done.Put(q.Put(2, stop)); });
    EXPECT_EQ(q.Take().value(), 2);
    auto put = done.TakeFor(60s);
    ASSERT_TRUE(put) << "the Put never saw its item taken";
    EXPECT_TRUE(*put);
  }
  {
    Chan<int> q(1);
    EXPECT_TRUE(q.TakeFor(1ms).error().Is(kChanTimeout));
    ASSERT_TRUE(q.Put(4));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(q.Take(stopped.get_token()).value(), 4);  // a queued item wins over the stop
    ASSERT_TRUE(q.Put(5));
    EXPECT_EQ(q.TakeFor(0ms).value(), 5);
  }
}

// Every item arrives exactly once, and each consumer sees each producer's items in order.
TEST(Chan, SeveralProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 500;
  for (size_t cap : {0u, 1u, 7u}) {
    Chan<int> q(cap);
    std::latch start(kProducers + kConsumers);
    std::vector<std::vector<int>> received(kConsumers);
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        start.arrive_and_wait();
        while (auto item = q.Take()) received[static_cast<size_t>(c)].push_back(*item);
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        start.arrive_and_wait();
        for (int n = 0; n < kPerProducer; ++n) EXPECT_TRUE(q.Put(p * 100000 + n));
      });
    }
    for (auto& t : producers) t.join();
    q.Close();
    for (auto& t : consumers) t.join();

    std::multiset<int> all;
    for (const auto& items : received) {
      std::vector<int> last(kProducers, -1);
      for (int v : items) {
        all.insert(v);
        int& prev = last[static_cast<size_t>(v / 100000)];
        EXPECT_LT(prev, v % 100000) << "cap " << cap;
        prev = v % 100000;
      }
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer)) << "cap " << cap;
    std::set<int> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "cap " << cap;
  }
}

}  // namespace
}  // namespace common
