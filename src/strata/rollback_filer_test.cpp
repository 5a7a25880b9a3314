/*
 * Drives a RollbackFiler through nested update levels and checks what reaches the file below it. A
 * Rig supplies the file, a write-out target that stages pages, a checkpoint that applies them, and
 * a rollback hook. A test opens levels with BeginUpdate, changes bytes, ends them with EndUpdate
 * or Rollback, then compares the recorded target writes, checkpoint sizes, hook runs and file
 * bytes with what it expects. Later tests inject failures, look for stale bytes in kept pages,
 * replay random operations against a stack of byte vectors, and read from several threads beside
 * one writer.
 */
#include "strata/rollback_filer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "strata/errors.h"
#include "strata/mem_filer.h"
#include "strata/testing.h"

namespace strata {
namespace {

using Bytes = std::vector<uint8_t>;
// Expected target writes are stated in this unit: a dirty page is sent whole, at an offset that is
// a multiple of it.
constexpr int64_t kPage = 4096;

// A MemFiler that fails its k-th ReadAt (counting from 1; 0 never).
class FailingReads final : public Filer {
 public:
  common::Status BeginUpdate() override { return f_.BeginUpdate(); }
  common::Status Close() override { return f_.Close(); }
  common::Status EndUpdate() override { return f_.EndUpdate(); }
  std::string Name() const override { return "db"; }
  common::Status PunchHole(int64_t off, int64_t size) override { return f_.PunchHole(off, size); }
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override {
    // The call is counted before the test, so the failing read counts too and a later read gets
    // through: a failure happens once. Zero can't match, because the count is at least 1 here.
    if (++reads_ == failAt) return {0, common::Error("read db: input/output error")};
    return f_.ReadAt(b, off);
  }
  common::Status Rollback() override { return f_.Rollback(); }
  common::Result<int64_t> Size() override { return f_.Size(); }
  common::Status Sync() override { return f_.Sync(); }
  common::Status Truncate(int64_t size) override { return f_.Truncate(size); }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override { return f_.WriteAt(b, off); }

  // Includes the failed read and reads a test makes directly on the file, so a test that wants the
  // next read to fail sets failAt to Reads() + 1.
  int Reads() const { return reads_; }
  int failAt = 0;

 private:
  MemFiler f_;
  // A plain int, so this wrapper suits tests that read from one thread.
  int reads_ = 0;
};

// A RollbackFiler over a file named "db" whose commit writes the pages straight into the file and
// whose checkpoint sets the file's size, recording both; failures can be injected into the k-th
// target write, the checkpoint and the hook.
struct WriteRec {
  int64_t off, len;
  // Lets EXPECT_EQ compare whole vectors of records, order included.
  bool operator==(const WriteRec&) const = default;
};

struct Rig {
  // The callbacks built here capture this, so a Rig has to stay at the address where it was
  // constructed.
  Rig() {
    // The target stages the pages, as a log would; the checkpoint applies them to the file.
    rf_ = NewRollbackFiler(
              &db_,
              [this](int64_t sz) -> common::Status {
                // Recorded before the failure check, so a checkpoint that fails also shows up in
                // the list.
                checkpoints.push_back(sz);
                // The staged pages are taken out before any return. Otherwise a failed checkpoint
                // would leave them behind, and the next commit would apply them to the file.
                std::vector<std::pair<int64_t, Bytes>> staged = std::move(pending);
                pending.clear();
                if (failCheckpoint) return common::Fail("checkpoint: disk full");
                for (const auto& [off, b] : staged) {
                  if (IOResult r = db_.WriteAt(b, off); !r.ok()) return common::Fail(*r.err);
                }
                // The cut has to follow the writes, because pages are written whole. With a level
                // size of 5010, the page at 4096 extends the file to 8192, and this brings it back
                // to 5010.
                return db_.Truncate(sz);
              },
              [this](std::span<const uint8_t> b, int64_t off) -> IOResult {
                writes.push_back({off, static_cast<int64_t>(b.size())});
                // Counts over the Rig's whole life unless a test clears writes, and includes the
                // failing write itself. Zero matches nothing, since the vector has just grown to
                // at least one record.
                if (static_cast<int>(writes.size()) == failWriteAt) {
                  // Drops the pages staged earlier in the same commit, so that a later checkpoint
                  // can't bring half of a failed commit into the file.
                  pending.clear();
                  return {0, common::Error("write db: no space left on device")};
                }
                // Copies the bytes, because they are used at the checkpoint, after this call has
                // returned.
                pending.emplace_back(off, Bytes(b.begin(), b.end()));
                return {b.size(), std::nullopt};
              })
              .value();
    rf_->SetAfterRollback([this]() -> common::Status {
      // Counted before the read and the injected failure, so a hook that fails is still seen to
      // have run.
      hooks++;
      // The hook reads through the filer, as the allocator reloads its table.
      Bytes head(16);
      IOResult r = rf_->ReadAt(head, 0);
      // End of file is accepted because the file may be shorter than the 16 bytes asked for, even
      // empty. Any other error is passed back as the hook's own.
      if (!r.ok() && !IsEOF(*r.err)) return common::Fail(*r.err);
      if (failHook) return common::Fail("hook: reload failed");
      return common::Ok();
    });
  }

  // ASSERT in a helper returns from the helper alone: the failure is recorded, but the calling
  // test goes on.
  void Write(const Bytes& b, int64_t off) {
    IOResult r = rf_->WriteAt(b, off);
    ASSERT_TRUE(r.ok()) << r.err->Message();
    ASSERT_EQ(r.n, b.size());
  }
  // Returns just the bytes that were read, so a short read shows up as a shorter vector. Asking
  // for 200 bytes of a 100-byte level gives 100 bytes and sets *eof. An error other than end of
  // file fails the test.
  Bytes Read(int64_t n, int64_t off, bool* eof = nullptr) {
    Bytes b(n);
    IOResult r = rf_->ReadAt(b, off);
    if (eof != nullptr) *eof = !r.ok() && IsEOF(*r.err);
    EXPECT_TRUE(r.ok() || IsEOF(*r.err)) << r.err->Message();
    b.resize(r.n);
    return b;
  }
  // Takes the result of a call that must succeed and prints its error text if it didn't.
  void Ok(const common::Status& s) { ASSERT_TRUE(s.has_value()) << s.error().Message(); }

  // Declared before rf_, which holds a pointer to it: members are destroyed in reverse order, so
  // the file outlives the filer.
  FailingReads db_;
  std::unique_ptr<RollbackFiler> rf_;
  std::vector<int64_t> checkpoints;
  std::vector<WriteRec> writes;
  // Pages the target has accepted but no checkpoint has applied. It is empty again after a
  // checkpoint, whether that succeeded or failed.
  std::vector<std::pair<int64_t, Bytes>> pending;
  int hooks = 0;
  // The position, counting from 1, of the target write to fail; 0 fails none.
  int failWriteAt = 0;
  bool failCheckpoint = false;
  bool failHook = false;
};

// Each case gets a Rig of its own and has to close the levels it opens, since the loop at the end
// checks that the depth is back to 0.
TEST(Levels, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> run;
  } cases[] = {
      {"a write across a page end dirties both pages",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         // Covers bytes 4090 to 4099: six on page 0 and four on page 1. Both pages go out whole,
         // and the checkpoint carries the true size, 4100.
         t.Write(Bytes(10, 1), 4090);
         t.Ok(t.rf_->EndUpdate());
         EXPECT_EQ(t.writes, (std::vector<WriteRec>{{0, kPage}, {kPage, kPage}}));
         EXPECT_EQ(t.checkpoints, std::vector<int64_t>{4100});
       }},
      {"reads stop at the level's size with end of file",
       [](Rig& t) {
         // Writes to the file directly, before any level is open, so the bytes are there without a
         // target write or a checkpoint being recorded.
         ASSERT_TRUE(t.db_.WriteAt(Bytes(300, 7), 0).ok());
         t.Ok(t.rf_->BeginUpdate());
         t.Ok(t.rf_->Truncate(100));
         bool eof = false;
         EXPECT_EQ(t.Read(200, 0, &eof), Bytes(100, 7));
         EXPECT_TRUE(eof);
         // A read that starts exactly at the size gives no bytes and end of file.
         EXPECT_EQ(t.Read(200, 100, &eof), Bytes());
         EXPECT_TRUE(eof);
         // A read that ends exactly at the size is complete, so it doesn't report end of file.
         EXPECT_EQ(t.Read(100, 0, &eof), Bytes(100, 7));
         EXPECT_FALSE(eof);
         t.Ok(t.rf_->Rollback());
       }},
      {"a rolled-back inner level shows the outer level's bytes again",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(5, 'X'), 0);
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(5, 'Y'), 0);
         EXPECT_EQ(t.Read(5, 0), Bytes(5, 'Y'));
         // Drops the 'Y' page of the inner level; the next read falls through to the outer level's
         // 'X'.
         t.Ok(t.rf_->Rollback());
         EXPECT_EQ(t.hooks, 1);
         EXPECT_EQ(t.Read(5, 0), Bytes(5, 'X'));
         t.Ok(t.rf_->EndUpdate());
         // Ending the outermost level is what sends pages to the target, so the inner level has
         // left no trace among the writes.
         EXPECT_EQ(t.writes, (std::vector<WriteRec>{{0, kPage}}));
         EXPECT_EQ(t.checkpoints, std::vector<int64_t>{5});
         EXPECT_EQ(t.Read(5, 0), Bytes(5, 'X'));
       }},
      {"a folded truncation sets the outer size, which reaches the checkpoint",
       [](Rig& t) {
         ASSERT_TRUE(t.db_.WriteAt(Bytes(9000, 1), 0).ok());
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(10, 2), 8000);
         t.Ok(t.rf_->BeginUpdate());
         // The file starts at 9000 bytes and the outer level has dirtied bytes 8000 to 8009. The
         // inner cut to 5000 removes them and must win over the outer size when the level folds.
         t.Ok(t.rf_->Truncate(5000));
         t.Ok(t.rf_->EndUpdate());
         EXPECT_EQ(t.rf_->Size().value(), 5000);
         t.Ok(t.rf_->EndUpdate());
         EXPECT_EQ(t.checkpoints, std::vector<int64_t>{5000});
         EXPECT_EQ(t.db_.Size().value(), 5000);
       }},
      {"pages are written whole past the size",
       [](Rig& t) {
         ASSERT_TRUE(t.db_.WriteAt(Bytes(100, 1), 0).ok());
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(10, 2), 5000);
         t.Ok(t.rf_->EndUpdate());
         // Page 0 holds just 100 bytes of the file and lies below the new size, yet it isn't sent,
         // because nothing wrote to it. The page with bytes 5000 to 5009 goes out up to 8192, and
         // the checkpoint cuts the file to 5010.
         EXPECT_EQ(t.writes, (std::vector<WriteRec>{{kPage, kPage}}));
         EXPECT_EQ(t.checkpoints, std::vector<int64_t>{5010});
         EXPECT_EQ(t.db_.Size().value(), 5010);
       }},
      {"a truncation alone still checkpoints",
       [](Rig& t) {
         ASSERT_TRUE(t.db_.WriteAt(Bytes(300, 1), 0).ok());
         t.Ok(t.rf_->BeginUpdate());
         t.Ok(t.rf_->Truncate(112));
         // No page is dirty, so the changed size alone has to be enough reason to call the
         // checkpoint.
         t.Ok(t.rf_->EndUpdate());
         EXPECT_TRUE(t.writes.empty());
         EXPECT_EQ(t.checkpoints, std::vector<int64_t>{112});
         EXPECT_EQ(t.db_.Size().value(), 112);
       }},
      {"a level that changed nothing calls no checkpoint",
       [](Rig& t) {
         ASSERT_TRUE(t.db_.WriteAt(Bytes(300, 1), 0).ok());
         t.Ok(t.rf_->BeginUpdate());
         // Loads a page without dirtying it. Treating loaded pages as changed would cause a write
         // and a checkpoint here.
         t.Read(300, 0);
         t.Ok(t.rf_->EndUpdate());
         EXPECT_TRUE(t.writes.empty());
         EXPECT_TRUE(t.checkpoints.empty());
       }},
      {"the hook runs after a nested rollback and its reads succeed",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Ok(t.rf_->BeginUpdate());
         // The hook's result comes back through Rollback, so this call also fails if the read
         // inside the hook does.
         t.Ok(t.rf_->Rollback());
         EXPECT_EQ(t.hooks, 1);
         t.Ok(t.rf_->Rollback());
         EXPECT_EQ(t.hooks, 2);
         EXPECT_EQ(t.rf_->Depth(), 0);
       }},
      {"punching a hole zeroes the pages it covers wholly",
       [](Rig& t) {
         // The last member lists page numbers expected to be zero. Punching 4096 to 12288 covers
         // pages 1 and 2; ending at 8193 covers page 1 and a single byte of page 2, which keeps
         // its bytes; 4095 bytes from 0 fall one short of page 0.
         for (auto [off, size, zeroed] : std::vector<std::tuple<int64_t, int64_t, Bytes>>{
                  {4096, 8192, {1, 2}}, {4096, 4097, {1}}, {0, 4095, {}}}) {
           t.Ok(t.rf_->BeginUpdate());
           // 20000 bytes fill pages 0 to 3 completely, with 3616 left over, so the loop below can
           // compare four full pages.
           t.Write(Bytes(20000, 9), 0);
           t.Ok(t.rf_->PunchHole(off, size));
           for (int64_t page = 0; page < 4; page++) {
             bool zero = std::count(zeroed.begin(), zeroed.end(), page) > 0;
             EXPECT_EQ(t.Read(kPage, page * kPage), Bytes(kPage, zero ? 0 : 9)) << off << page;
           }
           // Undoes both the write and the hole, so the next triple starts from an empty file.
           t.Ok(t.rf_->Rollback());
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig t;
    c.run(t);
    EXPECT_EQ(t.rf_->Depth(), 0);
  }
}

// Offsets and sizes at the top of the signed 64-bit range: page arithmetic there must not
// overflow (the last page ends at 2^63, one past the largest offset).
TEST(Levels, OffsetsAtTheTopOfTheRange) {
  constexpr int64_t kTop = INT64_MAX;
  // Clears the low 12 bits, giving 2^63 - 4096. The page that starts here ends at 2^63, which an
  // int64_t can't hold, so computing its end directly would overflow.
  constexpr int64_t kLastPage = kTop & ~(kPage - 1);
  {
    SCOPED_TRACE("a nested level's write on the last page, folded, punched and cut");
    Rig t;
    t.Ok(t.rf_->BeginUpdate());
    t.Ok(t.rf_->BeginUpdate());
    // The byte at kTop - 1 makes the size kTop, the largest that fits.
    t.Write(Bytes{'a'}, kTop - 1);
    t.Write(Bytes(kPage, 'b'), kLastPage - 2 * kPage);
    t.Ok(t.rf_->EndUpdate());
    EXPECT_EQ(t.rf_->Size().value(), kTop);
    EXPECT_EQ(t.Read(1, kTop - 1), Bytes{'a'});
    t.Ok(t.rf_->BeginUpdate());
    // Only the page before the last lies wholly inside: the last one ends past kTop.
    t.Ok(t.rf_->PunchHole(kLastPage - 2 * kPage + 1, kTop - (kLastPage - 2 * kPage + 1)));
    // The hole began one byte into this page, so the page isn't wholly covered and both bytes
    // stay.
    EXPECT_EQ(t.Read(2, kLastPage - 2 * kPage), (Bytes{'b', 'b'}));
    EXPECT_EQ(t.Read(1, kTop - 1), Bytes{'a'});
    // Cutting to the present size must change nothing. The next cut, one byte lower, removes the
    // 'a'.
    t.Ok(t.rf_->Truncate(kTop));
    t.Ok(t.rf_->Truncate(kTop - 1));
    bool eof = false;
    EXPECT_EQ(t.Read(1, kTop - 1, &eof), Bytes());
    EXPECT_TRUE(eof);
    t.Ok(t.rf_->EndUpdate());
    EXPECT_EQ(t.rf_->Size().value(), kTop - 1);
    // The outermost level is rolled back, so no page at these offsets is written to the file.
    t.Ok(t.rf_->Rollback());
  }
  {
    SCOPED_TRACE("an outermost level grown to the largest size commits it");
    Rig t;
    t.Ok(t.rf_->BeginUpdate());
    // Growing by Truncate changes the size without dirtying a page, so the commit consists of the
    // checkpoint alone.
    t.Ok(t.rf_->Truncate(kTop));
    t.Ok(t.rf_->EndUpdate());
    EXPECT_EQ(t.checkpoints, std::vector<int64_t>{kTop});
    EXPECT_EQ(t.db_.Size().value(), kTop);
    t.Ok(t.rf_->BeginUpdate());
    // Bytes that were never written read as zeros, right up to the largest size.
    EXPECT_EQ(t.Read(3, kTop - 3), Bytes(3, 0));
    t.Ok(t.rf_->Truncate(0));
    t.Ok(t.rf_->EndUpdate());
    EXPECT_EQ(t.db_.Size().value(), 0);
  }
  {
    SCOPED_TRACE("a write that would end past the largest offset is refused whole");
    Rig t;
    t.Ok(t.rf_->BeginUpdate());
    t.Write(Bytes{'a'}, kTop - 2);
    // The end would be kTop + 1, which overflows. Refusing whole means no count, no change of
    // size, and the 'a' already at kTop - 2 still in place, although two of the three bytes would
    // have fit.
    IOResult r = t.rf_->WriteAt(Bytes(3, 'c'), kTop - 2);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->Is(ErrINVAL)) << r.err->Message();
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(t.rf_->Size().value(), kTop - 1);
    EXPECT_EQ(t.Read(1, kTop - 2), Bytes{'a'});
    t.Ok(t.rf_->Rollback());
  }
}

// The entries of the braced list are evaluated in order on one Rig, so their order is part of the
// test. The first five calls run with no level open, BeginUpdate then succeeds, the bad arguments
// are tried inside the level, and Close is refused twice for different reasons. Moving an entry
// changes its expected error.
TEST(Levels, RefusalsNameTheFile) {
  Rig t;
  struct Case {
    common::Status got;
    const common::Error& kind;
    // The whole expected text; an empty string marks a call that must succeed, here BeginUpdate.
    const char* message;
  } cases[] = {
      {t.rf_->EndUpdate(), ErrPERM,
       "db : EndUpdate outside of a transaction: Operation not permitted"},
      {t.rf_->Rollback(), ErrPERM,
       "db: Rollback outside of a transaction: Operation not permitted"},
      {common::Fail(*t.rf_->WriteAt(Bytes(1), 0).err), ErrPERM,
       "db: WriteAt outside of a transaction: Operation not permitted"},
      {t.rf_->Truncate(0), ErrPERM,
       "db: Truncate outside of a transaction: Operation not permitted"},
      {t.rf_->PunchHole(0, 0), ErrPERM,
       "db: PunchHole outside of a transaction: Operation not permitted"},
      {t.rf_->BeginUpdate(), ErrPERM, ""},
      {t.rf_->PunchHole(-1, 0), ErrINVAL, "db: PunchHole off: -1"},
      {t.rf_->PunchHole(0, -2), ErrINVAL, "db: PunchHole size: -2"},
      {t.rf_->PunchHole(0, 1), ErrINVAL, "db: PunchHole size: 1"},
      {t.rf_->Truncate(-3), ErrINVAL, "Truncate size: -3"},
      {t.rf_->Close(), ErrPERM, "db: Close inside an open transaction: Operation not permitted"},
      {t.rf_->Close(), ErrPERM, "db: Already closed: Operation not permitted"},
      {common::Fail(NewRollbackFiler(
                        nullptr, [](int64_t) { return common::Ok(); }, nullptr)
                        .error()),
       ErrINVAL, "strata.NewRollbackFiler, nil argument: <nil>"},
      {common::Fail(NewRollbackFiler(&t.db_, nullptr, nullptr).error()), ErrINVAL,
       "strata.NewRollbackFiler, nil argument: <nil>"},
      // Without a write-out target the first commit of a page would have nowhere to go.
      {common::Fail(NewRollbackFiler(
                        &t.db_, [](int64_t) { return common::Ok(); }, nullptr)
                        .error()),
       ErrINVAL, "strata.NewRollbackFiler, nil argument: <nil>"},
  };
  for (const auto& c : cases) {
    if (*c.message == 0) {
      EXPECT_TRUE(c.got.has_value());
      continue;
    }
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().Message(), c.message);
    // The kind is checked apart from the text, since a message such as "db: PunchHole off: -1"
    // doesn't show it.
    EXPECT_TRUE(c.got.error().Is(c.kind)) << c.message;
  }
}

TEST(Levels, UpdateCallsOnALevelAreInternalErrors) {
  Rig t;
  // The hook sees the innermost level only through the filer; a level is reached here through a
  // write-out target that calls back into what it was given.
  t.Ok(t.rf_->BeginUpdate());
  t.Write(Bytes(1, 1), 0);
  // The hook will run while this inner level is being rolled back, with the outer level and its
  // dirty page beneath it.
  t.Ok(t.rf_->BeginUpdate());
  auto inHook = [&t]() -> common::Status {
    auto end = t.rf_->EndUpdate();
    EXPECT_FALSE(end.has_value());
    // rfind with position 0 tests whether the message starts with this text; the rest is left
    // open.
    EXPECT_EQ(end.error().Message().rfind("internal error: db: EndUpdate", 0), 0u)
        << end.error().Message();
    EXPECT_FALSE(t.rf_->WriteAt(Bytes(1), 0).ok());
    EXPECT_FALSE(t.rf_->Size().has_value());
    return common::Ok();
  };
  // Replaces the Rig's own hook, so t.hooks stays at 0 in this test.
  t.rf_->SetAfterRollback(inHook);
  // Succeeds although the calls inside the hook were refused, because the hook itself returns Ok.
  t.Ok(t.rf_->Rollback());
  // The refused EndUpdate must not have ended the outer level, which still commits below.
  EXPECT_EQ(t.rf_->Depth(), 1);
  t.Ok(t.rf_->EndUpdate());
}

TEST(Levels, WriteOutSendsRunsOfDirtyPagesInAscendingOrder) {
  Rig t;
  // Eleven pages of file, so the pages touched below lie inside it and the size doesn't change.
  ASSERT_TRUE(t.db_.WriteAt(Bytes(11 * kPage, 1), 0).ok());
  t.Ok(t.rf_->BeginUpdate());
  // The pages are dirtied out of order, one byte each at offset 17, so neither the order of
  // writing nor the number of bytes can explain the result.
  for (int64_t page : {9, 5, 3, 7, 4}) t.Write(Bytes(1, 2), page * kPage + 17);
  t.Read(kPage, 6 * kPage);  // clean pages loaded among the dirty ones
  t.Read(kPage, 8 * kPage);
  t.Ok(t.rf_->EndUpdate());
  // Pages 3, 4 and 5 are neighbours but still arrive as three writes of one page. The clean pages
  // 6 and 8 are left out.
  EXPECT_EQ(t.writes, (std::vector<WriteRec>{{3 * kPage, kPage},
                                             {4 * kPage, kPage},
                                             {5 * kPage, kPage},
                                             {7 * kPage, kPage},
                                             {9 * kPage, kPage}}));
}

// A failure anywhere in a level's life: the error comes back, the level is gone, the hook ran,
// the file holds what it held, and the next level works.
TEST(Levels, FailuresUndoTheLevel) {
  struct Case {
    const char* what;
    // Both count from 1, and 0 means no failure. They are copied into the Rig's switches before
    // the level opens.
    int failRead, failWrite;
    bool failCheckpoint, failHook;
    const char* message;
  } cases[] = {
      {"underlying read", 1, 0, false, false, "read db: input/output error"},
      {"second underlying read", 2, 0, false, false, "read db: input/output error"},
      {"first target write", 0, 1, false, false, "write db: no space left on device"},
      {"second target write", 0, 2, false, false, "write db: no space left on device"},
      {"checkpoint", 0, 0, true, false, "checkpoint: disk full"},
      {"hook", 0, 0, false, true, "hook: reload failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig t;
    ASSERT_TRUE(t.db_.WriteAt(Bytes(3 * kPage, 'a'), 0).ok());
    // No read of the file has been made yet, so failRead counts from the first read of the level.
    t.db_.failAt = c.failRead;
    t.failWriteAt = c.failWrite;
    t.failCheckpoint = c.failCheckpoint;
    t.failHook = c.failHook;
    // Starts the count behind failWriteAt at zero for this case.
    t.writes.clear();
    t.hooks = 0;

    t.Ok(t.rf_->BeginUpdate());
    common::Status got = common::Ok();
    // Covers bytes 4095 to 8192. Pages 0 and 2 each get one byte, so the rest of both must come
    // from the file, which is what lets the second read fail as well as the first.
    IOResult w = t.rf_->WriteAt(Bytes(kPage + 2, 'b'), kPage - 1);  // pages 0, 1 and 2
    // Where a failure surfaces decides who ends the level. A failed read comes back from WriteAt
    // and leaves the level open, so the test rolls it back. A hook failure needs a Rollback to
    // show itself. A target or checkpoint failure comes back from EndUpdate, which has undone the
    // level by then.
    if (!w.ok()) {
      got = common::Fail(*w.err);
      EXPECT_TRUE(t.rf_->Rollback().has_value());  // the hook reads, past the failing read
    } else if (c.failHook) {
      got = t.rf_->Rollback();
    } else {
      got = t.rf_->EndUpdate();
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
    // Holds after a failed EndUpdate too, with no Rollback call from the test.
    EXPECT_EQ(t.rf_->Depth(), 0);
    EXPECT_EQ(t.hooks, 1);
    // The read failure needs no reset, because the read count has already passed failAt.
    t.failWriteAt = 0;
    t.failCheckpoint = t.failHook = false;

    t.Ok(t.rf_->BeginUpdate());
    // None of the 'b' bytes may show, whether they come from pages in memory or from pages staged
    // before the failure.
    EXPECT_EQ(t.Read(3 * kPage, 0), Bytes(3 * kPage, 'a'));
    t.Write(Bytes(1, 'c'), 0);
    t.Ok(t.rf_->EndUpdate());
    Bytes first(2);
    ASSERT_TRUE(t.db_.ReadAt(first, 0).ok());
    EXPECT_EQ(first, (Bytes{'c', 'a'}));
  }
}

// Pages of an ended outermost level stay known, so the next level reads them without the file;
// they must stay exactly the file: zero past a shrunken end, only clean pages after a rollback,
// none after a failed commit.
TEST(Levels, KeptPagesAreTheFileAsTheLastLevelLeftIt) {
  {
    SCOPED_TRACE("committed pages are read back without the file");
    Rig t;
    t.Ok(t.rf_->BeginUpdate());
    t.Write(Bytes(3 * kPage, 'a'), 0);
    t.Ok(t.rf_->EndUpdate());
    const int reads = t.db_.Reads();
    // Any read of the file from here on would fail, so the level below works only if the committed
    // pages were kept.
    t.db_.failAt = reads + 1;
    t.Ok(t.rf_->BeginUpdate());
    EXPECT_EQ(t.Read(3 * kPage, 0), Bytes(3 * kPage, 'a'));
    t.Ok(t.rf_->EndUpdate());
    EXPECT_EQ(t.db_.Reads(), reads);
  }
  // Page 1 is held in a different place in the two passes when Truncate runs: among the kept
  // pages, or in the open level because a read brought it in.
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "a shrunken end (its page in the level) reads as zeros later"
                        : "a shrunken end (its page kept) reads as zeros later");
    Rig t;
    t.Ok(t.rf_->BeginUpdate());
    t.Write(Bytes(2 * kPage, 'x'), 0);
    t.Ok(t.rf_->EndUpdate());
    t.Ok(t.rf_->BeginUpdate());
    if (loaded) {
      EXPECT_EQ(t.Read(1, kPage), Bytes(1, 'x'));
    }
    // Keeps the first 904 bytes of page 1 (5000 - 4096). Its other 3192 bytes have to become
    // zeros, or the growth below would expose the old 'x'.
    t.Ok(t.rf_->Truncate(5000));
    t.Ok(t.rf_->EndUpdate());
    t.Ok(t.rf_->BeginUpdate());
    // Moves the end to 9001, which exposes bytes 5000 to 8999.
    t.Write(Bytes(1, 'y'), 9000);
    EXPECT_EQ(t.Read(4000, 5000), Bytes(4000, 0));
    t.Ok(t.rf_->EndUpdate());
    Bytes file(9001);
    ASSERT_TRUE(t.db_.ReadAt(file, 0).ok());
    Bytes want(9001, 0);
    std::fill(want.begin(), want.begin() + 5000, 'x');
    want[9000] = 'y';
    EXPECT_EQ(file, want);
  }
  {
    SCOPED_TRACE("a rollback keeps the clean pages only");
    Rig t;
    ASSERT_TRUE(t.db_.WriteAt(Bytes(2 * kPage, 'a'), 0).ok());
    t.Ok(t.rf_->BeginUpdate());
    EXPECT_EQ(t.Read(10, 0), Bytes(10, 'a'));
    // Dirties page 1, while page 0 stays clean after the read above. After the rollback, page 0
    // may be kept but the 'b' bytes must be gone.
    t.Write(Bytes(10, 'b'), kPage);
    t.Ok(t.rf_->Rollback());
    t.Ok(t.rf_->BeginUpdate());
    EXPECT_EQ(t.Read(2 * kPage, 0), Bytes(2 * kPage, 'a'));
    t.Ok(t.rf_->EndUpdate());
  }
  {
    SCOPED_TRACE("a failed commit forgets them");
    // The checkpoint cuts the file and then fails, so page 1 is gone from the file.
    MemFiler db;
    ASSERT_TRUE(db.WriteAt(Bytes(2 * kPage, 'a'), 0).ok());
    auto rf = NewRollbackFiler(
                  &db,
                  [&db](int64_t sz) -> common::Status {
                    // Unlike the Rig's, this checkpoint changes the file before it fails, and the
                    // target below writes straight through, so the failed commit really alters the
                    // file.
                    TRY(db.Truncate(sz));
                    return common::Fail("checkpoint: disk full");
                  },
                  [&db](std::span<const uint8_t> b, int64_t off) { return db.WriteAt(b, off); })
                  .value();
    Bytes got(2 * kPage);
    ASSERT_TRUE(rf->BeginUpdate().has_value());
    ASSERT_TRUE(rf->ReadAt(got, 0).ok());  // both pages kept
    ASSERT_TRUE(rf->EndUpdate().has_value());
    ASSERT_TRUE(rf->BeginUpdate().has_value());
    ASSERT_TRUE(rf->Truncate(100).has_value());
    ASSERT_TRUE(rf->WriteAt(Bytes(1, 'b'), 0).ok());
    // The file is now 100 bytes long: a 'b' and 99 'a'. Both pages as loaded earlier no longer
    // match it.
    EXPECT_FALSE(rf->EndUpdate().has_value());
    ASSERT_TRUE(rf->BeginUpdate().has_value());
    // Grows the level over page 1. If the old page 1 had been kept, bytes 4096 to 4195 would read
    // as 'a' instead of zero.
    ASSERT_TRUE(rf->WriteAt(Bytes(1, 'c'), kPage + 100).ok());
    got.resize(kPage + 101);
    ASSERT_TRUE(rf->ReadAt(got, 0).ok());
    Bytes want(kPage + 101, 0);
    std::fill(want.begin(), want.begin() + 100, 'a');
    want[0] = 'b';
    want[kPage + 100] = 'c';
    EXPECT_EQ(got, want);
    ASSERT_TRUE(rf->Rollback().has_value());
  }
}

// A truncation drops the pages past the new end wherever they are held: kept from the last commit,
// or in a level (where a long range is swept out of the level's map rather than dropped page by
// page). Bytes that a later growth exposes never come from the cut pages.
TEST(Levels, PagesPastAShrunkenEndNeverComeBack) {
  struct Case {
    const char* what;
    // Has to leave the size at kPage, which the loop checks before it grows the level again.
    std::function<void(Rig&)> cut;  // leaves one outermost level open
  } cases[] = {
      {"kept pages past an end a commit moved down",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(3 * kPage, 'y'), kPage);
         t.Ok(t.rf_->EndUpdate());
         t.Ok(t.rf_->BeginUpdate());
         t.Ok(t.rf_->Truncate(kPage));
         t.Ok(t.rf_->EndUpdate());
         t.Ok(t.rf_->BeginUpdate());
       }},
      {"kept pages past ends that commits moved down a page at a time",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(3 * kPage, 'y'), kPage);
         t.Ok(t.rf_->EndUpdate());
         // Cuts the end from four pages to two and then to one, so the second commit must still
         // find page 1 among the kept pages.
         for (int64_t pages : {2, 1}) {
           t.Ok(t.rf_->BeginUpdate());
           t.Ok(t.rf_->Truncate(pages * kPage));
           t.Ok(t.rf_->EndUpdate());
         }
         t.Ok(t.rf_->BeginUpdate());
       }},
      // Pages 36 and 2 share a home slot in the page tables, so dropping the first moves the
      // second into the slot just emptied.
      {"kept pages in one probe run, past an end a commit moved down",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         // Written first, so that page 36 takes the shared slot and page 2 has to go further
         // along. A sweep that moved on from a slot it had just emptied would skip page 2.
         t.Write(Bytes(kPage, 'y'), 36 * kPage);
         t.Write(Bytes(kPage, 'y'), 2 * kPage);
         t.Ok(t.rf_->EndUpdate());
         t.Ok(t.rf_->BeginUpdate());
         t.Ok(t.rf_->Truncate(kPage));
         t.Ok(t.rf_->EndUpdate());
         t.Ok(t.rf_->BeginUpdate());
       }},
      {"a level's pages in one probe run, past its new end",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(kPage, 'y'), 36 * kPage);
         t.Write(Bytes(kPage, 'y'), 2 * kPage);
         t.Ok(t.rf_->Truncate(kPage));
       }},
      {"a level's pages past its new end, dropped one by one",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(3 * kPage, 'y'), kPage);
         t.Ok(t.rf_->Truncate(kPage));
       }},
      {"a level's pages past its new end",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(3 * kPage, 'y'), kPage);
         // One byte on page 40 stretches the range to drop to pages 1 to 40 while the level holds
         // just four of them, which brings in the sweep.
         t.Write(Bytes(1, 'y'), 40 * kPage);
         t.Ok(t.rf_->Truncate(kPage));
       }},
      {"an outer level's pages past the end an inner level folds into it",
       [](Rig& t) {
         t.Ok(t.rf_->BeginUpdate());
         t.Write(Bytes(3 * kPage, 'y'), kPage);
         t.Write(Bytes(1, 'y'), 40 * kPage);
         t.Ok(t.rf_->BeginUpdate());
         // The 'y' pages belong to the outer level, so they can't be dropped for good until the
         // inner level folds.
         t.Ok(t.rf_->Truncate(kPage));
         t.Ok(t.rf_->EndUpdate());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig t;
    c.cut(t);
    ASSERT_EQ(t.rf_->Size().value(), kPage);
    // Moves the end into page 10, so pages 1 to 9 become readable without having been written
    // since the cut.
    t.Write(Bytes(1, 'z'), 10 * kPage);
    const Bytes seen = t.Read(9 * kPage, kPage);
    ASSERT_EQ(seen.size(), static_cast<size_t>(9 * kPage));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'y'), 0);
    t.Ok(t.rf_->EndUpdate());
    ASSERT_EQ(t.db_.Size().value(), 10 * kPage + 1);
    Bytes file(10 * kPage + 1);
    ASSERT_TRUE(t.db_.ReadAt(file, 0).ok());
    // Checks the commit as well: a stale page could be hidden from reads and still be written out.
    EXPECT_EQ(std::count(file.begin(), file.end(), 'y'), 0);
    EXPECT_EQ(file.back(), 'z');
  }
}

// Random nested levels against a stack of byte vectors. Writes start at or below the current size
// and truncations only shrink, as the allocator uses the layer: bytes between an old end and a
// later, larger one are not defined.
TEST(Levels, BehavesAsAStackOfFiles) {
  Rig t;
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  // The first entry stands for the file and the last for the innermost level, so the depth is the
  // number of entries less one.
  std::vector<Bytes> model = {Bytes()};
  for (int step = 0; step < 4000; step++) {
    // A push or pop on the model ends the life of this reference, so the checks after the switch
    // go through model.back() again.
    Bytes& top = model.back();
    const int64_t size = static_cast<int64_t>(top.size());
    const int depth = static_cast<int>(model.size()) - 1;
    switch (rng() % 10) {
      case 0:
        if (depth < 4) {
          t.Ok(t.rf_->BeginUpdate());
          model.push_back(top);
        }
        break;
      case 1:
        if (depth > 0) {
          t.Ok(t.rf_->EndUpdate());
          // Folding a level means its bytes replace those of the level below, or of the file when
          // the depth was 1.
          model[model.size() - 2] = top;
          model.pop_back();
        }
        break;
      case 2:
        if (depth > 0) {
          t.Ok(t.rf_->Rollback());
          model.pop_back();
        }
        break;
      case 3:
      case 4:
      case 5:
        if (depth > 0) {
          int64_t off = static_cast<int64_t>(rng() % (size + 1));
          // Three times in four the length is below 100, otherwise below three pages, so writes
          // inside one page and writes across several both occur. A length of 0 is possible.
          Bytes b(rng() % (rng() % 4 ? 100 : 3 * kPage));
          for (auto& x : b) x = static_cast<uint8_t>(rng());
          t.Write(b, off);
          if (top.size() < off + b.size()) top.resize(off + b.size());
          std::copy(b.begin(), b.end(), top.begin() + off);
        }
        break;
      case 6:
        if (depth > 0) {
          int64_t to = static_cast<int64_t>(rng() % (size + 1));
          t.Ok(t.rf_->Truncate(to));
          top.resize(to);
        }
        break;
      case 7:
        // The size has to be above 0, because the offset is drawn modulo the size. The length is
        // at most size - off, so the hole stays inside the level.
        if (depth > 0 && size > 0) {
          int64_t off = static_cast<int64_t>(rng() % size);
          int64_t len = static_cast<int64_t>(rng() % (size - off + 1));
          t.Ok(t.rf_->PunchHole(off, len));
          // Rounds the start up and the end down to whole pages. With off 100 and len 10000, p
          // runs from 1 to below 2, so just page 1 is zeroed.
          for (int64_t p = (off + kPage - 1) / kPage; p < (off + len) / kPage; p++) {
            std::fill(top.begin() + p * kPage, top.begin() + (p + 1) * kPage, 0);
          }
        }
        break;
      default: {
        // Goes up to 9 bytes past the end, and runs at depth 0 too, where the read has no level
        // above the file.
        int64_t off = static_cast<int64_t>(rng() % (size + 10));
        int64_t len = static_cast<int64_t>(rng() % (2 * kPage));
        bool eof = false;
        Bytes got = t.Read(len, off, &eof);
        // With size 10 and off 15, size - off is -5 and clamps to 0.
        int64_t want = std::clamp<int64_t>(size - off, 0, len);
        ASSERT_EQ(static_cast<int64_t>(got.size()), want) << step;
        // End of file is expected exactly when fewer bytes come back than were asked for, so an
        // empty read past the end doesn't report it.
        ASSERT_EQ(eof, want < len) << step;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), top.begin() + std::min(off, size))) << step;
      }
    }
    ASSERT_EQ(t.rf_->Size().value(), static_cast<int64_t>(model.back().size())) << step;
    ASSERT_EQ(t.rf_->Depth(), static_cast<int>(model.size()) - 1);
  }
  // Commits the levels still open, folding the model in step, so the last EndUpdate brings the
  // result into the file.
  while (t.rf_->Depth() > 0) {
    t.Ok(t.rf_->EndUpdate());
    model[model.size() - 2] = model.back();
    model.pop_back();
  }
  // The file below holds the model's bytes.
  Bytes file(model[0].size());
  ASSERT_EQ(t.db_.Size().value(), static_cast<int64_t>(file.size()));
  IOResult r = t.db_.ReadAt(file, 0);
  ASSERT_TRUE(r.ok() || file.empty());
  EXPECT_EQ(file, model[0]);
}

// Readers beside a writer that opens levels, writes and rolls back with a hook that reads. Every
// write fills a 3-page region with one byte value, so a reader that sees two values in it saw half
// a write.
TEST(LevelsConcurrency, ReadersSeeWholeWritesAndNeverDeadlock) {
  // A bare MemFiler takes the Rig's place because the Rig counts reads in a plain int, which
  // parallel readers would race on.
  MemFiler db;
  ASSERT_TRUE(db.WriteAt(Bytes(3 * kPage, 0), 0).ok());
  auto rf = NewRollbackFiler(
                &db, [&](int64_t sz) { return db.Truncate(sz); },
                [&](std::span<const uint8_t> b, int64_t off) { return db.WriteAt(b, off); })
                .value();
  std::atomic<int> hookReads = 0;
  rf->SetAfterRollback([&]() -> common::Status {
    Bytes b(kPage);
    // Reads through the filer while Rollback is still running on the writer's thread. If Rollback
    // held a lock that excludes readers during the hook, this could hang.
    IOResult r = rf->ReadAt(b, 0);
    if (!r.ok()) return common::Fail(*r.err);
    hookReads++;
    return common::Ok();
  });
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0, reads = 0;
  // Declared after the filer and the counters the threads use, so the threads are joined before
  // those are destroyed.
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&] {
      Bytes b(3 * kPage);
      // Each reader reads at least 50 times, and on until the writer is done.
      for (int n = 0; n < 50 || !done; n++) {
        IOResult r = rf->ReadAt(b, 0);
        // The region is three pages long from the start and no level cuts it, so a short read
        // counts as torn as well.
        if (!r.ok() || std::count(b.begin(), b.end(), b[0]) != 3 * kPage) torn++;
        reads++;
      }
    });
  }
  for (int round = 0; round < 300; round++) {
    ASSERT_TRUE(rf->BeginUpdate().has_value());
    ASSERT_TRUE(rf->WriteAt(Bytes(3 * kPage, static_cast<uint8_t>(round)), 0).ok());
    ASSERT_TRUE(rf->BeginUpdate().has_value());
    // 0xEE fills an inner level that is then rolled back, so readers race with pages appearing and
    // vanishing above the outer level.
    ASSERT_TRUE(rf->WriteAt(Bytes(3 * kPage, 0xEE), 0).ok());
    ASSERT_TRUE(rf->Rollback().has_value());
    // Odd rounds commit and even rounds roll back, so the outer level ends both ways under the
    // readers.
    ASSERT_TRUE(round % 2 ? rf->EndUpdate().has_value() : rf->Rollback().has_value());
  }
  // Must come before clear(), which joins the threads: readers loop until they see it. After the
  // join the counters are final.
  done = true;
  readers.clear();
  EXPECT_EQ(torn, 0);
  // One inner rollback in each of the 300 rounds, plus 150 outer ones in the even rounds.
  EXPECT_EQ(hookReads, 450);
  // Eight readers with at least 50 reads each.
  EXPECT_GE(reads, 400);
}

}  // namespace
}  // namespace strata
