#pragma once
// ACIDFiler0: a rollback layer whose commits are atomic and durable. The outermost EndUpdate
// writes the dirty pages into a write-ahead log file and syncs it, appends the checkpoint and
// syncs the log again (the commit point), writes the pages into the database filer, syncs it and
// empties the log. Opening a database whose log
// holds a committed epoch replays it first; a log whose epoch never reached its checkpoint (a
// crash during the write-out) is discarded and the database is left as it was.
//
//   auto wal = OpenOSFile(path + ".wal");
//   auto f = NewACIDFiler(&db, wal->get());      // recovers, then ready
//   (*f)->BeginUpdate(); (*f)->WriteAt(b, off); (*f)->EndUpdate();  // one durable commit
//
// The log file is a sequence of packets, each a multiple of 16 bytes:
//
//   packet  := length(4 bytes, unsigned, most significant first) payload zero-fill
//   payload := a scalar list (scalars.h) whose first item is the kind:
//     0 header      (0, 0 the log's type, "")        begins an epoch
//     1 write       (1, bytes, offset)               one page of the epoch
//     2 checkpoint  (2, the database size after it)  ends the epoch: committed once durable
//     3 empty       (3)                              the log holds nothing (headroom above 0)
//   zero-fill := (16 - (length + 4) mod 16) mod 16 zero bytes
//
// An epoch is a header, one write packet per page written out by an outermost EndUpdate (a
// commit that only changed the size has none) and a checkpoint. With a headroom (MinWAL) the
// emptied log keeps that size, the empty packet followed by zeros, and each epoch is written over
// it in place, so that the log's syncs change no file size; recovery then also tells the remains
// of a write cut short over the emptied log from damage (acid_filer.cpp gives the rules). DO NOT
// change the packet kinds or the layout: logs written by one version are replayed by the next.
//
// Failures: a log write that fails before the commit point fails EndUpdate and the database is
// not touched; the unfinished epoch is dropped from the log and the writer's error cleared, so
// the next commit through the same filer starts a fresh epoch (if dropping it fails, the filer
// is broken as below). From the checkpoint's sync on (the sync itself may have made the epoch
// durable), a failure leaves this filer broken: every call but Close and Name fails with the first
// failure until the database is reopened and the recovery settles the epoch.
//
// Thread safety: as RollbackFiler; the log is only touched inside the outermost EndUpdate, under
// the rollback layer's exclusive lock, and inside NewACIDFiler before the filer is shared.
//
// Ownership: db and wal are not owned. Close closes db (through the rollback layer); the log file
// stays open and belongs to whoever opened it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "strata/filer.h"
#include "strata/os_file.h"
#include "strata/rollback_filer.h"
#include "strata/scalars.h"

namespace strata {

// A short read that ended inside a fixed-size item of the log.
extern const common::Error kUnexpectedEOF;

struct WALOptions {
  int64_t headroom = 0;  // the log's size after emptying; a multiple of 16
};

using WALOption = std::function<common::Status(WALOptions&)>;

// The headroom min rounded up to a multiple of 16, 0 for a negative min.
WALOption MinWAL(int64_t min);

// What the opening found in the log.
struct WALRecovery {
  bool replayed = false;       // a committed epoch was written into the database
  int64_t discardedBytes = 0;  // the size of an uncommitted log that was emptied
};

// A buffered sequential writer over a log file, in blocks of 4096 bytes that it hands to the file
// `blocks` at a time and at each Flush (the bytes and their order do not depend on `blocks`).
// The first error sticks: every later Write and Flush returns it until Reset.
class walWriter {
 public:
  walWriter(OSFile* f, size_t blocks) : f_(f), blocks_(blocks) {}
  common::Status Write(std::span<const uint8_t> b);
  common::Status Flush();
  // Writes one packet after what is buffered, its 4-byte length after the rest of it, so that a
  // write cut short never shows the packet whole before all of its bytes are there.
  common::Status WriteLengthLast(std::span<const uint8_t> packet);
  // Discards what is buffered and the kept error; the position stays.
  void Reset();
  // The offset the next flush writes at, counted from the last Rewind: every write handed to the
  // file counts whole, so after a failure it is where the file may have been written to.
  int64_t Pos() const { return pos_; }
  void Rewind() { pos_ = 0; }

 private:
  OSFile* f_;
  const size_t blocks_;
  std::vector<uint8_t> buf_;
  std::optional<common::Error> err_;
  int64_t pos_ = 0;
};

class ACIDFiler0 final : public Filer {
 public:
  ACIDFiler0(Filer* db, OSFile* wal, WALOptions opts);

  common::Status BeginUpdate() override;
  common::Status Close() override;
  common::Status EndUpdate() override;
  std::string Name() const override;
  common::Status PunchHole(int64_t off, int64_t size) override;
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override;
  common::Result<int64_t> Size() override;
  // The database filer's Sync; the log is synced only by commits.
  common::Status Sync() override;
  common::Status Truncate(int64_t size) override;
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;
  RollbackHooks* Hooks() override { return rf_.get(); }

  // The largest log size seen at a commit point.
  int64_t PeakWALSize() const { return peakWal_.load(); }
  const WALRecovery& Recovery() const { return recovery_; }

 private:
  friend common::Result<std::unique_ptr<ACIDFiler0>> NewACIDFiler(Filer*, OSFile*,
                                                                  std::span<const WALOption>);
  struct acidWrite {
    std::span<const uint8_t> b;  // the outermost level's page; lives until the checkpoint returns
    int64_t off;
  };

  // The rollback layer's write-out target and its checkpoint.
  IOResult logWrite(std::span<const uint8_t> b, int64_t off);
  common::Status checkpoint(int64_t sz);
  common::Status checkpointSteps(int64_t sz);
  common::Status startEpoch();
  common::Status writePacket(std::span<const Scalar> items);
  common::Status writeDataPacket(std::span<const uint8_t> b, int64_t off);
  common::Status writeCheckpoint(int64_t sz);
  common::Status emptyLog();
  // Drops the unfinished epoch of a commit that failed before its commit point.
  void abandonEpoch();
  common::Status recover();
  common::Status broken() const;

  // Immutable after construction
  Filer* const db_;
  OSFile* const wal_;
  const WALOptions opts_;

  // Touched only inside the outermost EndUpdate (under the rollback layer's lock) and before the
  // filer is shared.
  walWriter bwal_;
  std::vector<acidWrite> data_;
  // The encoded bytes that precede a page of dataHeadFor_ bytes in its write packet.
  std::optional<Bytes> dataHead_;
  size_t dataHeadFor_ = 0;
  bool newEpoch_ = true;
  // With a headroom: the log past its empty packet is known to be zero up to the headroom, except
  // what the writer wrote since (its Pos). False until an emptying rewrote the whole headroom.
  bool zeroed_ = false;
  std::atomic<int64_t> peakWal_ = 0;
  WALRecovery recovery_;
  std::unique_ptr<RollbackFiler> rf_;

  // Set once, by the first failure past the commit point.
  std::atomic<bool> isBroken_ = false;
  std::optional<common::Error> brokenErr_;
};

// An ACIDFiler0 over db with the open log file wal. Applies opts in order (an option's error
// fails the call), then recovers from a log that is not empty: a committed epoch is replayed into
// db, an uncommitted one is discarded, a damaged log fails the call (ErrILSEQ ErrFileSize or
// ErrInvalidWAL, ErrDecodeScalars, or the platform's error) with db untouched. A null db fails with
// ErrINVAL "strata.NewRollbackFiler, nil argument".
common::Result<std::unique_ptr<ACIDFiler0>> NewACIDFiler(Filer* db, OSFile* wal,
                                                         std::span<const WALOption> opts = {});

}  // namespace strata
