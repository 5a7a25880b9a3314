// Batched updates: many callers' functions in one write transaction, so that one commit (and its
// two flushes) serves them all.
//
// A call joins the pending batch, or starts one and arms its timer. The batch runs when the
// timer fires (MaxBatchDelay after its first call) or as soon as it holds MaxBatchSize calls,
// whichever comes first; its run-once guard makes the second of those a no-op. Once a batch
// runs it is no longer pending, so later calls start the next one.
//
// A run calls every function in order in one Update. If one fails, the whole transaction rolls
// back, the failed call is told to run alone (trySolo: its caller runs it in an Update of its
// own and gets its own result), and the others run again in a new transaction. A function may
// thus run several times; its effects count only in the transaction that commits.

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/format.h"
#include "tarsk/db.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

// Tells a caller to run its function alone; never returned to a caller.
const common::Error trySolo =
    common::Error::Named("batch function returned an error and should be re-run solo");

// The error of a function that threw: the thrown error's own text, or "panic: " and the value.
common::Error panicked(std::exception_ptr reason) {
  try {
    std::rethrow_exception(reason);
  } catch (const common::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return common::Error(e.what());
  } catch (const std::string& s) {
    return common::Error("panic: " + s);
  } catch (const char* s) {
    return common::Error(common::Sprintf("panic: %s", s));
  } catch (std::string_view s) {
    return common::Error(common::Sprintf("panic: %s", s));
  } catch (bool v) {
    return common::Error(common::Sprintf("panic: %v", v));
  } catch (int v) {
    return common::Error(common::Sprintf("panic: %d", v));
  } catch (unsigned v) {
    return common::Error(common::Sprintf("panic: %d", v));
  } catch (long v) {
    return common::Error(common::Sprintf("panic: %d", v));
  } catch (unsigned long v) {
    return common::Error(common::Sprintf("panic: %d", v));
  } catch (long long v) {
    return common::Error(common::Sprintf("panic: %d", v));
  } catch (unsigned long long v) {
    return common::Error(common::Sprintf("panic: %d", v));
  } catch (double v) {
    return common::Error(common::Sprintf("panic: %v", v));
  } catch (float v) {
    return common::Error(common::Sprintf("panic: %v", v));
  } catch (...) {
    return common::Error("panic: unknown exception");
  }
}

// fn's result, or the error of what it threw: a throw must not end the batch's task (and with it
// the process) nor leave the other callers waiting.
common::Status safelyCall(const std::function<common::Status(Tx&)>& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (...) {
    return common::Fail(panicked(std::current_exception()));
  }
}

}  // namespace

class batch : public std::enable_shared_from_this<batch> {
 public:
  struct call {
    std::function<common::Status(Tx&)> fn;
    std::promise<common::Status> err;  // the caller waits on it
  };

  explicit batch(DB* db) : db_(db) {}

  // Starts the timer's task: it triggers the batch after delay unless stopped first.
  void arm(std::chrono::nanoseconds delay) {
    std::jthread timer([self = shared_from_this(), delay](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, delay, [] { return false; });
      if (!stop.stop_requested()) self->trigger();
    });
    timer_ = timer.get_stop_source();
    // The task holds the batch alive and ends by itself: at the delay or on stop.
    timer.detach();
  }

  // Runs the batch, once, however many of the timer and a full batch ask for it.
  void trigger() {
    std::call_once(start_, [this] { run(); });
  }

  std::vector<call> calls;  // guarded by the DB's batchMu_ while the batch is pending

 private:
  void run() {
    {
      std::lock_guard lock(db_->batchMu_);
      timer_.request_stop();
      if (db_->batch_.get() == this) db_->batch_.reset();
    }
    // No call joins once the batch is no longer pending: calls belongs to this task now.
    while (!calls.empty()) {
      size_t failed = calls.size();
      common::Status st = db_->Update([&](Tx& tx) -> common::Status {
        for (size_t i = 0; i < calls.size(); i++) {
          if (auto r = safelyCall(calls[i].fn, tx); !r) {
            failed = i;
            return r;
          }
        }
        return common::Ok();
      });
      if (failed < calls.size()) {
        call solo = std::move(calls[failed]);
        if (failed + 1 < calls.size()) calls[failed] = std::move(calls.back());
        calls.pop_back();
        solo.err.set_value(common::Fail(trySolo));
        continue;
      }
      for (call& c : calls) c.err.set_value(st);
      calls.clear();
    }
  }

  DB* const db_;
  std::stop_source timer_;
  std::once_flag start_;
};

common::Status DB::Batch(const std::function<common::Status(Tx&)>& fn) {
  std::promise<common::Status> reply;
  std::future<common::Status> result = reply.get_future();
  {
    std::lock_guard lock(batchMu_);
    if (!batch_ || int64_t(batch_->calls.size()) >= MaxBatchSize) {
      batch_ = std::make_shared<batch>(this);
      batch_->arm(MaxBatchDelay);
    }
    batch_->calls.push_back({fn, std::move(reply)});
    if (int64_t(batch_->calls.size()) >= MaxBatchSize) {
      std::thread([b = batch_] { b->trigger(); }).detach();
    }
  }
  common::Status st = result.get();
  // Alone, a throw is caught as well: the caller gets an error either way.
  if (!st && st.error().Is(trySolo)) return Update([&](Tx& tx) { return safelyCall(fn, tx); });
  return st;
}

}  // namespace tarsk
