#include "syncnode/sql/fair_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace syncnode::sql {
namespace {

// One caller of the lock on a thread of its own: it takes the lock, says so, and holds it until
// released. The test steps on states (who is in, how many wait), never on time.
struct Caller {
  Caller(FairRwLock& lock, char kind) {
    task = std::jthread([this, &lock, kind] {
      kind == 'W' ? lock.lock() : lock.lock_shared();
      in = true;
      release.acquire();
      kind == 'W' ? lock.unlock() : lock.unlock_shared();
    });
  }
  std::atomic<bool> in{false};
  std::binary_semaphore release{0};
  std::jthread task;
};

template <typename Pred>
void waitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Callers come one by one, each once the one before is in or waits; then the callers that are in
// are let go, batch after batch. A batch is who is in together.
TEST(FairRwLockTest, NeitherReadersNorWritersStarve) {
  struct Case {
    const char* name;
    std::string arrivals;                // 'R' a reader, 'W' a writer
    std::vector<std::set<int>> batches;  // the first: who gets in at once
  };
  const Case cases[] = {
      // A stream of readers cannot keep a writer out ...
      {"a reader waits behind a waiting writer", "RWR", {{0}, {1}, {2}}},
      // ... nor a stream of writers a reader.
      {"a writer waits behind a waiting reader", "WRW", {{0}, {1}, {2}}},
      {"readers in a row share the lock", "RRWRRW", {{0, 1}, {2}, {3, 4}, {5}}},
      // A reader waits for one write at most: it goes in before writers that came before it.
      {"writers go one at a time, a reader between them", "WWR", {{0}, {2}, {1}}},
      {"writers go in the order they came", "WRWW", {{0}, {1}, {2}, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairRwLock lock;
    std::vector<std::unique_ptr<Caller>> callers;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      const bool atOnce = c.batches[0].contains(int(i));
      const uint64_t waiting = lock.TEST_waiting();
      callers.push_back(std::make_unique<Caller>(lock, c.arrivals[i]));
      Caller& now = *callers.back();
      if (atOnce) {
        waitUntil([&] { return now.in.load(); });
        EXPECT_EQ(lock.TEST_waiting(), waiting) << i;
      } else {
        waitUntil([&] { return now.in || lock.TEST_waiting() == waiting + 1; });
        EXPECT_FALSE(now.in) << "caller " << i << " got in at once";
      }
    }
    std::set<int> gone;
    for (size_t b = 0; b + 1 < c.batches.size(); ++b) {
      for (int i : c.batches[b]) {
        callers[i]->release.release();
        callers[i]->task.join();
        gone.insert(i);
      }
      // The next batch gets in, and no one else.
      const std::set<int>& next = c.batches[b + 1];
      auto intruder = [&] {
        for (size_t i = 0; i < callers.size(); ++i) {
          if (callers[i]->in && !gone.contains(int(i)) && !next.contains(int(i))) return int(i);
        }
        return -1;
      };
      auto allIn = [&] {
        for (int i : next) {
          if (!callers[i]->in) return false;
        }
        return true;
      };
      waitUntil([&] { return allIn() || intruder() >= 0; });
      if (intruder() >= 0) {
        ADD_FAILURE() << "caller " << intruder() << " got in after batch " << b;
        break;
      }
    }
    // Whoever is left holds the lock or waits for it; all go, each in its turn.
    for (size_t i = 0; i < callers.size(); ++i) {
      if (!gone.contains(int(i))) callers[i]->release.release();
    }
  }
}

}  // namespace
}  // namespace syncnode::sql
