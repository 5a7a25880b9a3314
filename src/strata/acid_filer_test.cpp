#include "strata/acid_filer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "strata/allocator.h"
#include "strata/btree.h"
#include "strata/errors.h"
#include "strata/ilseq.h"
#include "strata/inner_filer.h"
#include "strata/mem_filer.h"
#include "strata/scalars.h"
#include "strata/testing.h"

namespace strata {
namespace {

using Bytes = std::vector<uint8_t>;

// Hexadecimal with blanks between groups for reading.
Bytes Hex(std::string h) {
  std::erase(h, ' ');
  return common::HexDecode(h).value();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One packet of the log: the length, the encoded items, the zero fill.
template <ScalarArg... Args>
Bytes Packet(const Args&... items) {
  Bytes payload = EncodeScalars(items...).value();
  Bytes p(4 + payload.size());
  const uint32_t l = static_cast<uint32_t>(payload.size());
  p[0] = l >> 24, p[1] = (l >> 16) & 0xff, p[2] = (l >> 8) & 0xff, p[3] = l & 0xff;
  std::memcpy(p.data() + 4, payload.data(), payload.size());
  p.resize((p.size() + 15) / 16 * 16, 0);
  return p;
}
Bytes Header() {
  return Packet(int64_t{0}, int64_t{0}, "");
}
Bytes Write(const Bytes& b, int64_t off) {
  return Packet(int64_t{1}, b, off);
}
Bytes Checkpoint(int64_t sz) {
  return Packet(int64_t{2}, sz);
}

// The log options of a headroom (0: the log is emptied to nothing).
std::vector<WALOption> Room(int64_t headroom) {
  return {MinWAL(headroom)};
}

// The log after an emptying.
Bytes EmptiedLog(int64_t headroom) {
  if (headroom == 0) return {};
  return Cat({Packet(int64_t{3}), Bytes(static_cast<size_t>(headroom) - 16, 0)});
}

// The headrooms the crash tests run with: none, one that the commits outgrow, one they fit in.
constexpr int64_t kHeadrooms[] = {0, 64, 65536};

// ---- a simulated disk under both files ---------------------------------------------------------

// Every write, truncation and sync of either file is one numbered operation. At a chosen number
// the disk either fails that one operation, or crashes: that operation and every later one fail
// and nothing more reaches the files. Each file keeps what was synced and the changes since, so
// that a crash can keep the synced image and a prefix of the later changes, the last write
// possibly cut.
struct Disk {
  int64_t ops = 0;
  int64_t failAt = 0, crashAt = 0;  // 0: never
  std::string failNext;             // fails the next operation of this kind ("log sync")
  bool crashed = false;
  std::vector<std::string> trace;  // the kind of each operation, for finding the commit point
  int64_t logReads = 0, failLogReadAt = 0;  // reads of the log, counted apart (0: never fails)

  std::optional<common::Error> LogRead() {
    if (++logReads == failLogReadAt) return common::Error("injected log read error");
    return std::nullopt;
  }

  std::optional<common::Error> Step(const std::string& what) {
    if (crashed) return common::Error("disk crashed");
    ops++;
    trace.push_back(what);
    if (ops == crashAt) {
      crashed = true;
      return common::Error("disk crashed");
    }
    if (ops == failAt) return common::Error("injected " + what + " error");
    if (!failNext.empty() && what == failNext) {
      failNext.clear();
      return common::Error("injected " + what + " error");
    }
    return std::nullopt;
  }
};

struct SimFile {
  struct Change {
    bool truncate;
    int64_t off;  // the size for a truncation
    Bytes b;
  };
  Bytes cur, durable;
  std::vector<Change> pending;
  // When set, every change and sync is also reported there, as file powerCutId.
  common::testing::PowerCutLog* powerCut = nullptr;
  int powerCutId = 0;

  void Apply(Bytes& img, const Change& c) const {
    if (c.truncate) {
      img.resize(static_cast<size_t>(c.off));
      return;
    }
    if (img.size() < c.off + c.b.size()) img.resize(c.off + c.b.size());
    std::copy(c.b.begin(), c.b.end(), img.begin() + c.off);
  }
  void Change_(Change c) {
    if (powerCut != nullptr && c.truncate) powerCut->Resize(powerCutId, uint64_t(c.off));
    if (powerCut != nullptr && !c.truncate) powerCut->Write(powerCutId, uint64_t(c.off), c.b);
    Apply(cur, c);
    pending.push_back(std::move(c));
  }
  void Sync() {
    if (powerCut != nullptr) powerCut->Sync(powerCutId);
    durable = cur;
    pending.clear();
  }
  // The image after a crash: what was synced and the first keep changes, the last of which, when
  // a write, is cut to cut bytes (all of it when cut is past its end).
  Bytes AfterCrash(size_t keep, size_t cut) const {
    Bytes img = durable;
    for (size_t i = 0; i < keep && i < pending.size(); i++) {
      Change c = pending[i];
      if (i + 1 == keep && !c.truncate && cut < c.b.size()) c.b.resize(cut);
      Apply(img, c);
    }
    return img;
  }
};

IOResult ReadImage(const Bytes& img, std::span<uint8_t> b, int64_t off) {
  if (off >= static_cast<int64_t>(img.size()))
    return {0, b.empty() ? std::nullopt : std::optional(kEOF)};
  const size_t n = std::min(b.size(), img.size() - static_cast<size_t>(off));
  std::memcpy(b.data(), img.data() + off, n);
  if (n < b.size()) return {n, kEOF};
  return {n, std::nullopt};
}

class SimFiler final : public Filer {
 public:
  SimFiler(Disk* d, SimFile* f) : d_(d), f_(f) {}
  common::Status BeginUpdate() override { return common::Ok(); }
  common::Status Close() override { return common::Ok(); }
  common::Status EndUpdate() override { return common::Ok(); }
  std::string Name() const override { return "db"; }
  common::Status PunchHole(int64_t, int64_t) override { return common::Ok(); }
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override { return ReadImage(f_->cur, b, off); }
  common::Status Rollback() override { return common::Ok(); }
  common::Result<int64_t> Size() override { return static_cast<int64_t>(f_->cur.size()); }
  common::Status Sync() override {
    if (auto e = d_->Step("db sync")) return common::Fail(*e);
    f_->Sync();
    return common::Ok();
  }
  common::Status Truncate(int64_t size) override {
    if (auto e = d_->Step("db truncate")) return common::Fail(*e);
    f_->Change_({true, size, {}});
    return common::Ok();
  }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (auto e = d_->Step("db write")) return {0, *e};
    f_->Change_({false, off, Bytes(b.begin(), b.end())});
    return {b.size(), std::nullopt};
  }

 private:
  Disk* d_;
  SimFile* f_;
};

class SimLog final : public OSFile {
 public:
  SimLog(Disk* d, SimFile* f) : d_(d), f_(f) {}
  common::Status Close() override { return common::Ok(); }
  std::string Name() const override { return "db.wal"; }
  IOResult Read(std::span<uint8_t> b) override {
    if (auto e = d_->LogRead()) return {0, *e};
    IOResult r = ReadImage(f_->cur, b, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override {
    if (auto e = d_->LogRead()) return {0, *e};
    return ReadImage(f_->cur, b, off);
  }
  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    pos_ = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : int64_t(f_->cur.size())) + offset;
    return pos_;
  }
  common::Result<FileInfo> Stat() override {
    return FileInfo{Name(), static_cast<int64_t>(f_->cur.size())};
  }
  common::Status Sync() override {
    if (auto e = d_->Step("log sync")) return common::Fail(*e);
    f_->Sync();
    return common::Ok();
  }
  common::Status Truncate(int64_t size) override {
    if (auto e = d_->Step("log truncate")) return common::Fail(*e);
    f_->Change_({true, size, {}});
    return common::Ok();
  }
  IOResult Write(std::span<const uint8_t> b) override {
    IOResult r = WriteAt(b, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override {
    if (auto e = d_->Step("log write")) return {0, *e};
    f_->Change_({false, off, Bytes(b.begin(), b.end())});
    return {b.size(), std::nullopt};
  }

 private:
  Disk* d_;
  SimFile* f_;
  int64_t pos_ = 0;
};

// Both files on one simulated disk, and the filer opened over them.
struct Machine {
  Machine() = default;
  // A machine with the other's files, on a fresh disk.
  Machine(const Machine& o) : dbFile(o.dbFile), logFile(o.logFile) {}
  Machine& operator=(const Machine&) = delete;

  Disk disk;
  SimFile dbFile, logFile;
  SimFiler db{&disk, &dbFile};
  SimLog log{&disk, &logFile};

  common::Result<std::unique_ptr<ACIDFiler0>> Open(std::vector<WALOption> opts = {}) {
    return NewACIDFiler(&db, &log, opts);
  }
  // The files after a crash of this machine, on a fresh disk.
  void RebootInto(Machine& m, size_t keepDb, size_t keepLog, size_t cut) const {
    m.dbFile.cur = m.dbFile.durable = dbFile.AfterCrash(keepDb, cut);
    m.logFile.cur = m.logFile.durable = logFile.AfterCrash(keepLog, cut);
  }
};

common::Status Commit(Filer& f, std::initializer_list<std::pair<int64_t, Bytes>> writes,
                      std::optional<int64_t> size = std::nullopt) {
  TRY(f.BeginUpdate());
  for (const auto& [off, b] : writes) {
    IOResult r = f.WriteAt(b, off);
    if (!r.ok()) return common::Fail(*r.err);
  }
  if (size) TRY(f.Truncate(*size));
  return f.EndUpdate();
}

// ---- bytes -------------------------------------------------------------------------------------

TEST(WAL, PacketBytes) {
  EXPECT_EQ(Header(), Hex("00000003 555529 000000000000000000"));
  EXPECT_EQ(Packet(int64_t{3}), Hex("00000001 58 0000000000000000000000"));
  EXPECT_EQ(Checkpoint(8192), Hex("00000004 574E2000 0000000000000000"));
  const Bytes page(4096, 0xAB);
  const Bytes w = Write(page, 4096);
  ASSERT_EQ(w.size(), 4112u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 8), Hex("00001007 56280FFF"));
  EXPECT_EQ(Bytes(w.end() - 8, w.end()), Hex("4E1000 0000000000"));
}

// One page at offset 0 of an empty database: just before the pages reach the database the log
// is the header, the write and the checkpoint; after the commit it is empty.
TEST(WAL, OneCommitLogsTheEpochThenEmptiesTheLog) {
  const Bytes page(4096, 0x5A);
  for (bool failFirstDbWrite : {true, false}) {
    Machine m;
    auto f = m.Open().value();
    m.disk.trace.clear();
    ASSERT_TRUE(f->BeginUpdate().has_value());
    ASSERT_TRUE(f->WriteAt(page, 0).ok());
    if (failFirstDbWrite) {
      // header + write fill one 4096-byte buffer and spill 48 bytes: log write, log write (the
      // flush), log sync (the pages), log write, log sync (the checkpoint), then the first
      // database write.
      m.disk.failAt = m.disk.ops + 6;
      auto st = f->EndUpdate();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(),
                "db: a commit failed after its log was synced; reopen the database: injected db "
                "write error");
      EXPECT_TRUE(st.error().Is(ErrReopen));
      EXPECT_EQ(m.logFile.cur, Cat({Header(), Write(page, 0), Checkpoint(4096)}));
      EXPECT_EQ(m.logFile.cur.size(), 4144u);
      EXPECT_TRUE(m.dbFile.cur.empty());
      continue;
    }
    ASSERT_TRUE(f->EndUpdate().has_value());
    EXPECT_TRUE(m.logFile.cur.empty());
    EXPECT_EQ(m.dbFile.cur, page);
    EXPECT_EQ(f->PeakWALSize(), 4144);
    EXPECT_EQ(m.disk.trace, (std::vector<std::string>{
                                "log write", "log write", "log sync", "log write", "log sync",
                                "db write", "db truncate", "db sync", "log truncate", "log sync"}));
  }
}

TEST(WAL, WhatACommitLogs) {
  Machine m;
  auto f = m.Open().value();
  ASSERT_TRUE(Commit(*f, {{0, Bytes(10, 1)}}).has_value());
  // Nothing changed: nothing is logged or written.
  m.disk.trace.clear();
  ASSERT_TRUE(Commit(*f, {}).has_value());
  EXPECT_TRUE(m.disk.trace.empty());
  // Only the size changed: a header and a checkpoint, replayed as a truncation.
  m.disk.failAt = m.disk.ops + 2;  // the log sync, after the flush
  ASSERT_FALSE(Commit(*f, {}, 4).has_value());
  EXPECT_EQ(m.logFile.cur, Cat({Header(), Checkpoint(4)}));
  Machine again;
  m.RebootInto(again, m.dbFile.pending.size(), m.logFile.pending.size(), SIZE_MAX);
  auto g = again.Open().value();
  EXPECT_TRUE(g->Recovery().replayed);
  EXPECT_EQ(again.dbFile.cur, Bytes(4, 1));
  EXPECT_TRUE(again.logFile.cur.empty());
}

// Each page's write packet is the encoder's, whatever width its offset takes, in a log of
// either kind.
TEST(WAL, WritePacketsOfOffsetsOfEveryWidth) {
  const int64_t offs[] = {0, 4096, int64_t{1} << 20, int64_t{1} << 32};
  for (int64_t headroom : {0, 65536}) {
    SCOPED_TRACE(headroom);
    Machine m;
    auto f = m.Open(Room(headroom)).value();
    ASSERT_TRUE(f->BeginUpdate().has_value());
    Bytes want = Header();
    for (size_t i = 0; i < std::size(offs); i++) {
      Bytes page(4096);
      for (size_t j = 0; j < page.size(); j++) page[j] = static_cast<uint8_t>(i * 31 + j);
      ASSERT_TRUE(f->WriteAt(page, offs[i]).ok());
      want = Cat({want, Write(page, offs[i])});
    }
    want = Cat({want, Checkpoint(offs[std::size(offs) - 1] + 4096)});
    m.disk.failNext = "db write";
    ASSERT_FALSE(f->EndUpdate().has_value());
    ASSERT_GE(m.logFile.cur.size(), want.size());
    EXPECT_EQ(Bytes(m.logFile.cur.begin(), m.logFile.cur.begin() + want.size()), want);
    EXPECT_TRUE(std::all_of(m.logFile.cur.begin() + want.size(), m.logFile.cur.end(),
                            [](uint8_t b) { return b == 0; }));
  }
}

TEST(WAL, MinWALRoundsUpToSixteen) {
  const std::pair<int64_t, int64_t> cases[] = {{-5, 0},  {0, 0},   {1, 16},
                                               {16, 16}, {17, 32}, {32, 32}};
  for (const auto& [min, want] : cases) {
    WALOptions o;
    ASSERT_TRUE(MinWAL(min)(o).has_value());
    EXPECT_EQ(o.headroom, want) << min;
  }
  WALOptions o;
  ASSERT_TRUE(MinWAL(INT64_MAX - 15)(o).has_value());
  EXPECT_EQ(o.headroom, INT64_MAX - 15);
  auto refused = MinWAL(INT64_MAX - 14)(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "strata.MinWAL: headroom out of limits: 9223372036854775793");
}

// The log's status and the options are looked at before the database filer is.
TEST(WAL, ANullDatabaseIsRefusedAfterTheOptions) {
  Machine m;
  auto f = NewACIDFiler(nullptr, &m.log, std::vector<WALOption>{MinWAL(INT64_MAX - 14)});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "strata.MinWAL: headroom out of limits: 9223372036854775793");
  m.logFile.cur = Cat({Header(), Write(Bytes(16, 1), 0), Checkpoint(16)});
  f = NewACIDFiler(nullptr, &m.log, std::vector<WALOption>{MinWAL(16)});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrINVAL));
  EXPECT_NE(f.error().Message().find("strata.NewRollbackFiler, nil argument"), std::string::npos)
      << f.error().Message();
  EXPECT_EQ(m.disk.ops, 0);
}

// With a headroom the emptied log keeps its size: the empty packet, then zeros, even after an
// epoch longer than the headroom; a short epoch written over it replays.
TEST(WAL, HeadroomKeepsAnEmptyPacketAndZeros) {
  Machine m;
  auto f = m.Open({MinWAL(64)}).value();
  ASSERT_TRUE(Commit(*f, {{0, Bytes(5000, 7)}}).has_value());
  EXPECT_EQ(m.logFile.cur, Cat({Packet(int64_t{3}), Bytes(48, 0)}));
  EXPECT_EQ(f->PeakWALSize(), 16 + 4112 + 4112 + 16);
  Machine reopened;
  m.RebootInto(reopened, 0, 0, 0);
  reopened.dbFile = m.dbFile, reopened.logFile = m.logFile;
  auto g = reopened.Open({MinWAL(64)}).value();
  EXPECT_FALSE(g->Recovery().replayed);
  EXPECT_EQ(reopened.logFile.cur.size(), 64u);
  // A truncation alone (32 bytes of log) lands over the empty packet, zeros behind it.
  m.disk.failNext = "log sync";
  ASSERT_FALSE(Commit(*f, {}, 100).has_value());
  EXPECT_EQ(m.logFile.cur, Cat({Header(), Checkpoint(100), Bytes(32, 0)}));
  Machine after;
  after.dbFile = m.dbFile, after.logFile = m.logFile;
  auto h = after.Open({MinWAL(64)}).value();
  EXPECT_TRUE(h->Recovery().replayed);
  EXPECT_EQ(after.dbFile.cur, Bytes(100, 7));
}

// With a headroom a commit writes its epoch in one call, the checkpoint's length after the rest
// of it, and empties the log by writing the empty packet and zeros over what the epoch used, in
// one call: the log keeps its size throughout.
TEST(WAL, ACommitWrittenInPlace) {
  const Bytes page(4096, 0x5A);
  Machine m;
  auto f = m.Open(Room(8192)).value();
  ASSERT_TRUE(Commit(*f, {{0, Bytes(16, 1)}}).has_value());  // the first emptying fills the room
  ASSERT_EQ(m.logFile.cur, EmptiedLog(8192));
  Machine before(m);
  m.disk.trace.clear();
  ASSERT_TRUE(Commit(*f, {{4096, page}}).has_value());
  EXPECT_EQ(m.disk.trace,
            (std::vector<std::string>{"log write", "log sync", "log write", "log write", "log sync",
                                      "db write", "db truncate", "db sync", "log truncate",
                                      "log write", "log sync"}));
  EXPECT_EQ(m.logFile.cur, EmptiedLog(8192));
  // Just before the pages reach the database: the epoch over the emptied log, zeros after it.
  auto g = before.Open(Room(8192));
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  before.disk.failAt = before.disk.ops + 5;
  ASSERT_FALSE(Commit(**g, {{4096, page}}).has_value());
  const Bytes epoch = Cat({Header(), Write(page, 4096), Checkpoint(8192)});
  EXPECT_EQ(before.logFile.cur, Cat({epoch, Bytes(8192 - epoch.size(), 0)}));
}

// ---- recovery ----------------------------------------------------------------------------------

// One row of a recovery table: the log found at open, and what the open must leave.
struct RecoveryCase {
  std::string name;
  Bytes log;
  std::string err;  // empty: the open succeeds
  Bytes db = {};    // the database afterwards
  bool replayed = false;
  bool discarded = false;
};

// Opens oldDb beside tc.log, keeping the given headroom, and checks what the open left.
void CheckRecovery(const RecoveryCase& tc, const Bytes& oldDb, int64_t opener) {
  Machine m;
  m.dbFile.cur = m.dbFile.durable = oldDb;
  m.logFile.cur = m.logFile.durable = tc.log;
  auto f = m.Open(Room(opener));
  if (!tc.err.empty()) {
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().Message().find(tc.err), std::string::npos) << f.error().Message();
    EXPECT_EQ(m.logFile.cur, tc.log);
    EXPECT_EQ(m.dbFile.cur, oldDb);
    EXPECT_EQ(m.disk.ops, 0) << "nothing may be written on a refused open";
    return;
  }
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(m.dbFile.cur, tc.db);
  EXPECT_EQ((*f)->Recovery().replayed, tc.replayed);
  EXPECT_EQ((*f)->Recovery().discardedBytes, tc.discarded ? int64_t(tc.log.size()) : 0);
  if (tc.replayed || tc.discarded) {
    EXPECT_EQ(m.logFile.cur, EmptiedLog(opener));
    EXPECT_TRUE(m.logFile.pending.empty()) << "the emptied log is synced";
  } else {
    EXPECT_EQ(m.logFile.cur, tc.log);
  }
  if (tc.replayed) {
    EXPECT_TRUE(m.dbFile.pending.empty()) << "the replayed database is synced";
  }
}

TEST(WAL, RecoveryOfEachKindOfLog) {
  const Bytes a(4096, 'a'), b(4096, 'b'), c(4096, 'c');
  const Bytes oldDb(12288, 'o');
  Bytes flippedTag = Cat({Header(), Write(a, 0), Checkpoint(4096)});
  flippedTag[16 + 5] = 0xFF;  // the byte string's tag in the write packet
  Bytes cut = Cat({Header(), Write(a, 0)});
  cut.resize(16 + 2048);
  Bytes cutOdd = Cat({Header(), Write(a, 0)});
  cutOdd.resize(16 + 1001);
  Bytes mixedFront = Cat({Header(), Bytes(4, 0)});
  mixedFront[3] = 0x01;  // the empty packet's length
  const RecoveryCase cases[] = {
      {"empty log", {}, "", oldDb},
      {"20 bytes", Bytes(20, 0), "File \"db.wal\" size (0x14) != 0 (mod 16)", oldDb},
      {"empty packet first", Cat({Packet(int64_t{3}), Bytes(32, 0)}), "", oldDb},
      {"one epoch, offsets out of order",
       Cat({Header(), Write(b, 8192), Write(a, 0), Checkpoint(3 * 4096)}), "",
       Cat({a, Bytes(oldDb.begin() + 4096, oldDb.begin() + 8192), b}), true},
      {"a later write at the same offset wins",
       Cat({Header(), Write(a, 4096), Write(c, 4096), Checkpoint(8192)}), "",
       Cat({Bytes(oldDb.begin(), oldDb.begin() + 4096), c}), true},
      {"no checkpoint, at a packet boundary", Cat({Header(), Write(a, 0), Write(b, 4096)}), "",
       oldDb, false, true},
      {"no checkpoint, inside a packet", cut, "", oldDb, false, true},
      {"no checkpoint, zeros after the last packet", Cat({Header(), Write(a, 0), Bytes(4096, 0)}),
       "", oldDb, false, true},
      {"no checkpoint, a write cut at an odd size", cutOdd, "", oldDb, false, true},
      {"a cut header", Hex("000000"), "", oldDb, false, true},
      {"only zeros", Bytes(64, 0), "", oldDb, false, true},
      {"a whole epoch and 4 bytes more", Cat({Header(), Checkpoint(0), Bytes(4, 0)}),
       "File \"db.wal\" size (0x24) != 0 (mod 16)", oldDb},
      {"a front that mixes the header and the empty packet, and 4 bytes more", mixedFront,
       "File \"db.wal\" size (0x14) != 0 (mod 16)", oldDb},
      {"a data packet without its offset, and 4 bytes more",
       Cat({Header(), Packet(int64_t{1}, a), Bytes(4, 'x')}),
       "File \"db.wal\" size (0x1024) != 0 (mod 16)", oldDb},
      {"a packet of one item, and 4 bytes more", Cat({Header(), Packet(int64_t{1}), Bytes(4, 0)}),
       "File \"db.wal\" size (0x24) != 0 (mod 16)", oldDb},
      {"a write at a negative offset, and 4 bytes more",
       Cat({Header(), Write(a, -4096), Bytes(4, 0)}), "File \"db.wal\" size (0x1024) != 0 (mod 16)",
       oldDb},
      {"a length past the end", Cat({Header(), Hex("7FFFFFF0 56"), Bytes(11, 0)}), "", oldDb, false,
       true},
      {"a length with its top bit set", Cat({Header(), Hex("80000001 56"), Bytes(11, 0)}), "",
       oldDb, false, true},
      {"bytes after the checkpoint", Cat({Header(), Write(a, 0), Checkpoint(4096), Header()}),
       "Corrupted write ahead log file: \"db.wal\" checkpoint n 1, err <nil>", oldDb},
      {"a write first", Cat({Write(a, 0), Checkpoint(4096)}), "invalid packet items", oldDb},
      {"a header of four items",
       Cat({Packet(int64_t{0}, int64_t{0}, "", int64_t{0}), Write(a, 0), Checkpoint(4096)}),
       "invalid packet items", oldDb},
      {"a header of another log type",
       Cat({Packet(int64_t{0}, int64_t{1}, ""), Write(a, 0), Checkpoint(4096)}),
       "invalid packet items", oldDb},
      {"a packet of length 0 inside an epoch",
       Cat({Header(), Bytes(16, 0), Write(a, 0), Checkpoint(4096)}), "too few packet items", oldDb},
      {"a second packet of kind 7", Cat({Header(), Packet(int64_t{7}, int64_t{0})}),
       "Corrupted write ahead log file: \"db.wal\" packet tag 7", oldDb},
      {"too few items", Cat({Header(), Packet(int64_t{1}), Checkpoint(1)}),
       "Corrupted write ahead log file: \"db.wal\" too few packet items [1]", oldDb},
      {"a data packet without its offset", Cat({Header(), Packet(int64_t{1}, a), Checkpoint(1)}),
       "invalid data packet items", oldDb},
      {"a checkpoint without a size", Cat({Header(), Packet(int64_t{2}, "x")}),
       "Corrupted write ahead log file: \"db.wal\" checkpoint packet invalid items [2 \"x\"]",
       oldDb},
      {"a flipped payload byte", flippedTag, "DecodeScalars: corrupted data", oldDb},
  };
  for (const RecoveryCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    CheckRecovery(tc, oldDb, 0);
  }
}

// A replay writes the epoch's pages by ascending offset, whatever order they were logged in: a
// failure at the k-th database write leaves exactly the k-1 lowest pages written.
TEST(WAL, ReplayWritesByAscendingOffset) {
  const Bytes a(4096, 'a'), b(4096, 'b'), c(4096, 'c'), oldDb(3 * 4096, 'o');
  const Bytes log = Cat({Header(), Write(c, 8192), Write(a, 0), Write(b, 4096), Checkpoint(12288)});
  const Bytes want[] = {
      oldDb,
      Cat({a, Bytes(8192, 'o')}),
      Cat({a, b, Bytes(4096, 'o')}),
  };
  for (int64_t k = 1; k <= 3; k++) {
    SCOPED_TRACE(k);
    Machine m;
    m.dbFile.cur = m.dbFile.durable = oldDb;
    m.logFile.cur = m.logFile.durable = log;
    m.disk.failAt = k;
    auto f = m.Open();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), "injected db write error");
    EXPECT_EQ(m.dbFile.cur, want[k - 1]);
    EXPECT_EQ(m.logFile.cur, log) << "the log keeps the epoch for the next open";
  }
}

// A log that cannot be read is neither replayed nor discarded: whichever read fails, the open
// fails with its error and neither file is touched.
TEST(WAL, ALogReadErrorFailsTheOpenAndTouchesNothing) {
  const Bytes a(4096, 'a'), b(4096, 'b'), oldDb(8192, 'o');
  const Bytes committed = Cat({Header(), Write(a, 0), Write(b, 4096), Checkpoint(8192)});
  const Bytes unfinished = Cat({Header(), Write(a, 0), Write(b, 4096)});
  for (const Bytes& log : {committed, unfinished}) {
    Machine clean;
    clean.dbFile.cur = clean.dbFile.durable = oldDb;
    clean.logFile.cur = clean.logFile.durable = log;
    ASSERT_TRUE(clean.Open().has_value());
    ASSERT_GE(clean.disk.logReads, 3);
    for (int64_t k = 1; k <= clean.disk.logReads; k++) {
      SCOPED_TRACE(common::Sprintf("log of %d bytes, read %d fails", log.size(), k));
      Machine m;
      m.dbFile.cur = m.dbFile.durable = oldDb;
      m.logFile.cur = m.logFile.durable = log;
      m.disk.failLogReadAt = k;
      auto f = m.Open();
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), "injected log read error");
      EXPECT_EQ(m.disk.ops, 0);
      EXPECT_EQ(m.dbFile.cur, oldDb);
      EXPECT_EQ(m.logFile.cur, log);
    }
  }
}

// No commit logs a negative offset or size, or a page ending past the largest offset. Replayed
// through the SQL engine's view from byte 16, a checkpoint of -16 would cut the file to nothing,
// its header included, and the writes would fail only after the lower pages had landed: such a
// log is refused before anything reaches the file.
TEST(WAL, NegativeOffsetsAndSizesAreRefusedBeforeAnyWrite) {
  const Bytes page(4096, 'a');
  const Bytes file = Cat({Bytes(16, 'H'), Bytes(8192, 'o')});
  const RecoveryCase cases[] = {
      {"a checkpoint of size -16", Cat({Header(), Write(page, 0), Checkpoint(-16)}),
       "Corrupted write ahead log file: \"db.wal\" checkpoint packet invalid items [2 -16]"},
      {"a write at offset -4096",
       Cat({Header(), Write(page, 0), Write(page, -4096), Checkpoint(4096)}),
       "invalid data packet items"},
      {"a write ending past the largest offset",
       Cat({Header(), Write(page, 0), Write(page, INT64_MAX - 100), Checkpoint(4096)}),
       "invalid data packet items"},
  };
  for (const RecoveryCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Disk disk;
    SimFile logFile;
    logFile.cur = logFile.durable = tc.log;
    SimLog log(&disk, &logFile);
    auto outer = std::make_unique<MemFiler>();
    MemFiler* raw = outer.get();
    ASSERT_TRUE(raw->WriteAt(file, 0).ok());
    InnerFiler db(std::move(outer), 16);
    auto f = NewACIDFiler(&db, &log);
    ASSERT_FALSE(f.has_value());
    EXPECT_NE(f.error().Message().find(tc.err), std::string::npos) << f.error().Message();
    Bytes now(static_cast<size_t>(raw->Size().value()));
    ASSERT_TRUE(raw->ReadAt(now, 0).ok());
    EXPECT_EQ(now, file);
    EXPECT_EQ(logFile.cur, tc.log);
  }
}

// A log written in place (a headroom): what a write cut short leaves over the emptied log is
// discarded, or emptied again; other damage is still refused.
TEST(WAL, RecoveryOfALogWrittenInPlace) {
  constexpr int64_t kRoom = 256;
  const Bytes oldDb(8192, 9), a(100, 1);
  Bytes newDb = oldDb;
  std::fill_n(newDb.begin(), a.size(), 1);
  auto inRoom = [](Bytes b) {
    if (b.size() < kRoom) b.resize(kRoom, 0);
    return b;
  };
  const Bytes epoch = Cat({Header(), Write(a, 0), Checkpoint(8192)});
  Bytes cutWrite = Cat({Header(), Write(a, 0)});
  cutWrite.resize(16 + 60);  // the offset's bytes never came
  Bytes cutLength = epoch;   // the checkpoint without its length, which comes last
  std::fill_n(cutLength.end() - 16, 4, 0);
  Bytes flippedTag = epoch;
  flippedTag[16 + 5] = 0xFF;  // the byte string's tag in the write packet
  // A 16-byte string's tag made a two-byte length's: the payload does not decode.
  Bytes undecodable = Cat({Header(), Write(Bytes(16, 1), 0), Checkpoint(8192)});
  undecodable[16 + 5] = 0x28;
  const Bytes undecodableCut(undecodable.begin(), undecodable.end() - 16);
  Bytes undecodableThenMore = inRoom(cutWrite);
  undecodableThenMore[16 + 5] = 0xFF;
  undecodableThenMore[200] = 1;
  std::vector<RecoveryCase> cases = {
      {"the emptied log", EmptiedLog(kRoom), "", oldDb},
      {"an epoch, then zeros", inRoom(epoch), "", newDb, true},
      {"an epoch longer than the headroom",
       Cat({Header(), Write(Bytes(300, 1), 0), Checkpoint(8192)}), "",
       Cat({Bytes(300, 1), Bytes(oldDb.begin() + 300, oldDb.end())}), true},
      {"a write cut inside its payload, then zeros", inRoom(cutWrite), "", oldDb, false, true},
      {"a checkpoint without its length, then zeros", inRoom(cutLength), "", oldDb, false, true},
      {"the empty packet, then an older epoch's bytes",
       inRoom(Cat({Packet(int64_t{3}), Write(a, 0)})), "", oldDb, false, true},
      {"a flipped payload byte before the checkpoint", inRoom(flippedTag),
       "invalid data packet items", oldDb},
      {"a packet that does not decode, then zeros", inRoom(undecodableCut), "", oldDb, false, true},
      {"a packet that does not decode, then its checkpoint", inRoom(undecodable),
       "DecodeScalars: corrupted data", oldDb},
      {"a packet with wrong items, bytes later", undecodableThenMore, "invalid data packet items",
       oldDb},
      {"a second packet of kind 7 before the checkpoint",
       inRoom(Cat({Header(), Packet(int64_t{7}, int64_t{0}), Checkpoint(8192)})),
       "Corrupted write ahead log file: \"db.wal\" packet tag 7", oldDb},
      {"bytes after the checkpoint", inRoom(Cat({epoch, Header()})),
       "Corrupted write ahead log file: \"db.wal\" checkpoint n 1, err <nil>", oldDb},
  };
  // The header and the empty packet cut over each other at every length that mixes them: the
  // emptying over a committed epoch (already in the database), or an epoch's start.
  const Bytes header = Header(), empty = Packet(int64_t{3});
  for (size_t c = 1; c < 16; c++) {
    Bytes emptyingCut = inRoom(epoch), startCut = EmptiedLog(kRoom);
    std::copy_n(empty.begin(), c, emptyingCut.begin());
    std::copy_n(header.begin(), c, startCut.begin());
    const bool headerStays =
        std::equal(emptyingCut.begin(), emptyingCut.begin() + 16, header.begin());
    cases.push_back({common::Sprintf("the emptying cut after %d bytes", c), emptyingCut, "",
                     headerStays ? newDb : oldDb, headerStays, !headerStays});
    const bool emptyStays = std::equal(startCut.begin(), startCut.begin() + 16, empty.begin());
    cases.push_back({common::Sprintf("an epoch's start cut after %d bytes", c), startCut, "", oldDb,
                     false, !emptyStays});
    // The least headroom: the emptied log is the empty packet alone.
    Bytes startCutSmall = EmptiedLog(16);
    std::copy_n(header.begin(), c, startCutSmall.begin());
    cases.push_back({common::Sprintf("an epoch's start cut after %d bytes, a 16-byte log", c),
                     startCutSmall, "", oldDb, false, !emptyStays});
  }
  // The opener may keep no headroom (or another one) than the writer did.
  for (int64_t opener : {kRoom, int64_t{0}})
    for (const RecoveryCase& tc : cases) {
      SCOPED_TRACE(common::Sprintf("%s, opened with headroom %d", tc.name, opener));
      CheckRecovery(tc, oldDb, opener);
    }
}

TEST(WAL, ErrorKindsOfARefusedLog) {
  Machine m;
  m.logFile.cur = Bytes(20, 0);
  auto f = m.Open();
  ASSERT_FALSE(f.has_value());
  ASSERT_TRUE(f.error().Is(ErrFileSize));
  EXPECT_EQ(AsILSEQ(f.error())->Arg, 20);
  m.logFile.cur = Cat({Header(), Packet(int64_t{7}, int64_t{0})});
  f = m.Open();
  ASSERT_FALSE(f.has_value());
  ASSERT_TRUE(f.error().Is(ErrInvalidWAL));
  EXPECT_EQ(AsILSEQ(f.error())->Name, "db.wal");
  Bytes flipped = Cat({Header(), Write(Bytes(16, 1), 0), Checkpoint(16)});
  flipped[16 + 5] = 0x28;  // a 16-byte string's tag becomes a two-byte length's
  m.logFile.cur = flipped;
  f = m.Open();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(ErrDecodeScalars));
}

// ---- failures and crashes ----------------------------------------------------------------------

// A database with an allocator on the filer, and the contents it should hold.
using Model = std::map<int64_t, Bytes>;

// The starting state: an allocator with a few contents, some spanning pages, committed.
Model Populate(Filer& f) {
  Options opts;
  auto a = NewAllocator(&f, &opts);
  EXPECT_TRUE(a.has_value());
  a.value()->Compress = true;
  Model model;
  EXPECT_TRUE(f.BeginUpdate().has_value());
  for (size_t n : {10, 300, 5000, 9000, 40}) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + n);
    model[a.value()->Alloc(b).value()] = b;
  }
  EXPECT_TRUE(f.EndUpdate().has_value());
  return model;
}

// The transaction under test: allocate, grow one content, free one; the result is the model
// after it. Its EndUpdate's status is returned through st.
Model Change(Filer& f, Model model, common::Status& st) {
  Options opts;
  auto a = NewAllocator(&f, &opts).value();
  a->Compress = true;
  st = f.BeginUpdate();
  if (!st) return model;
  model[a->Alloc(Bytes(6000, 'n')).value()] = Bytes(6000, 'n');
  auto it = model.begin();
  std::advance(it, 1);
  it->second = Bytes(12000, 'g');
  EXPECT_TRUE(a->Realloc(it->first, it->second).has_value());
  EXPECT_TRUE(a->Free(model.begin()->first).has_value());
  model.erase(model.begin());
  st = f.EndUpdate();
  return model;
}

// Opens the allocator over f: Verify must pass and the contents must equal the model.
void ExpectHolds(Filer& f, const Model& model) {
  Options opts;
  auto a = NewAllocator(&f, &opts);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  MemFiler bitmap;
  AllocStats st;
  auto v = (*a)->Verify(
      bitmap, [](const common::Error&) { return false; }, &st);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(st.Handles, static_cast<int64_t>(model.size()));
  for (const auto& [h, b] : model) {
    common::Buffer buf;
    auto got = (*a)->Get(buf, h);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(std::equal(got->begin(), got->end(), b.begin(), b.end())) << h;
  }
}

// The commit point in a commit's operations (counted from 1): the log's last sync before the
// first database change. The sync before it made only the epoch's pages durable.
int64_t CommitPoint(const std::vector<std::string>& trace) {
  auto db = std::find_if(trace.begin(), trace.end(),
                         [](const std::string& op) { return op.starts_with("db "); });
  auto sync = std::find(std::make_reverse_iterator(db), trace.rend(), "log sync");
  return sync.base() - trace.begin();
}

// The machine with the starting state committed, the counters reset.
struct Scenario {
  Machine m;
  std::unique_ptr<ACIDFiler0> f;
  Model before;
  Bytes dbBefore;

  explicit Scenario(int64_t headroom = 0) {
    f = m.Open(Room(headroom)).value();
    before = Populate(*f);
    dbBefore = m.dbFile.cur;
    m.disk.ops = 0;
    m.disk.trace.clear();
  }
};

// A crash at each operation of one commit reopens to the state before or after it exactly; from
// the log's sync on, always after.
TEST(WALCrash, ACrashAtEveryOperationOfACommit) {
  for (int64_t headroom : kHeadrooms) {
    SCOPED_TRACE(common::Sprintf("headroom %d", headroom));
    // A run without faults: the operations of the commit and its outcome.
    Scenario clean(headroom);
    common::Status st;
    const Model after = Change(*clean.f, clean.before, st);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    const Bytes dbAfter = clean.m.dbFile.cur;
    const auto& trace = clean.m.disk.trace;
    const int64_t commitPoint = CommitPoint(trace);
    ASSERT_LE(commitPoint, static_cast<int64_t>(trace.size()));
    const int64_t total = static_cast<int64_t>(trace.size());

    std::mt19937_64 rng(testing::Seed());
    for (int64_t k = 1; k <= total; k++) {
      // Keep: nothing unsynced, everything written, or a random prefix with a cut last write.
      for (int variant = 0; variant < 3; variant++) {
        SCOPED_TRACE(
            common::Sprintf("crash at operation %d (%s), variant %d", k, trace[k - 1], variant));
        Scenario s(headroom);
        s.m.disk.crashAt = k;
        Change(*s.f, s.before, st);
        ASSERT_FALSE(st.has_value());
        size_t keepDb = 0, keepLog = 0, cut = SIZE_MAX;
        if (variant == 1) keepDb = SIZE_MAX, keepLog = SIZE_MAX;
        if (variant == 2) {
          keepDb = rng() % (s.m.dbFile.pending.size() + 1);
          keepLog = rng() % (s.m.logFile.pending.size() + 1);
          cut = rng() % 5000;
        }
        Machine r;
        s.m.RebootInto(r, keepDb, keepLog, cut);
        auto g = r.Open(Room(headroom));
        ASSERT_TRUE(g.has_value()) << g.error().Message();
        if (k > commitPoint) {
          EXPECT_EQ(r.dbFile.cur, dbAfter);
          ExpectHolds(**g, after);
        } else if (r.dbFile.cur == dbAfter) {
          ExpectHolds(**g, after);
        } else {
          EXPECT_EQ(r.dbFile.cur, s.dbBefore);
          ExpectHolds(**g, s.before);
        }
        if (variant == 0 && k <= commitPoint) {
          EXPECT_EQ(r.dbFile.cur, s.dbBefore);
        }
        EXPECT_EQ(r.logFile.cur, EmptiedLog(headroom));
      }
    }
  }
}

// With a headroom the log is written in place, so a crash can leave any prefix of its writes
// over the emptied log, the last one cut at any length (here every length within 64 bytes of a
// write's ends, and every 7th between, inside a page's bytes). Every such log, from the epoch's
// writes (crashed at the commit point) and from the emptying's (crashed at the end, the database
// synced), reopens to the state before or after the commit exactly and leaves the log emptied;
// when the epoch fits in the headroom, also when the opener keeps none.
TEST(WALCrash, EveryCutOfALogWrittenInPlace) {
  for (int64_t headroom : {int64_t{64}, int64_t{8192}}) {
    SCOPED_TRACE(common::Sprintf("headroom %d", headroom));
    Scenario clean(headroom);
    common::Status st;
    const Model after = Change(*clean.f, clean.before, st);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // One headroom the epoch outgrows, one it fits in.
    ASSERT_EQ(clean.f->PeakWALSize() > headroom, headroom == 64);
    const Bytes dbAfter = clean.m.dbFile.cur;
    const auto& trace = clean.m.disk.trace;
    const int64_t commitPoint = CommitPoint(trace);
    const int64_t total = static_cast<int64_t>(trace.size());
    for (int64_t k : {commitPoint, total}) {
      Scenario s(headroom);
      s.m.disk.crashAt = k;
      Change(*s.f, s.before, st);
      ASSERT_FALSE(st.has_value());
      const auto& pending = s.m.logFile.pending;
      ASSERT_GT(pending.size(), 1u);
      for (size_t keep = 1; keep <= pending.size(); keep++) {
        const size_t n = pending[keep - 1].truncate ? 0 : pending[keep - 1].b.size();
        for (size_t cut = 0; cut <= n; cut += cut < 64 || cut + 64 > n ? 1 : 7) {
          SCOPED_TRACE(common::Sprintf("crash at %d, %d log changes kept, the last cut to %d", k,
                                       keep, cut));
          // Before the commit point the epoch counts only when all of it is there.
          const bool whole = k > commitPoint || (keep == pending.size() && cut == n);
          for (int64_t opener : {headroom, int64_t{0}}) {
            if (opener == 0 && headroom == 64) continue;
            SCOPED_TRACE(common::Sprintf("opened with headroom %d", opener));
            Machine r;
            s.m.RebootInto(r, SIZE_MAX, keep, cut);
            auto g = r.Open(Room(opener));
            ASSERT_TRUE(g.has_value()) << g.error().Message();
            ASSERT_EQ(r.dbFile.cur, whole ? dbAfter : s.dbBefore);
            // A log found empty stays as the writer left it.
            const bool settled = (*g)->Recovery().replayed || (*g)->Recovery().discardedBytes > 0;
            ASSERT_EQ(r.logFile.cur, EmptiedLog(settled ? opener : headroom));
            if (cut % 512 == 0) ExpectHolds(**g, whole ? after : s.before);
          }
        }
      }
    }
  }
}

// A crash, or an error, at each operation of the recovery of a committed epoch: the open fails
// and the next open completes the epoch.
TEST(WALCrash, ACrashAtEveryOperationOfARecovery) {
  for (int64_t headroom : kHeadrooms) {
    SCOPED_TRACE(common::Sprintf("headroom %d", headroom));
    // The epoch committed and nothing of it in the database: crashed just after the log's sync.
    Scenario s(headroom);
    common::Status st;
    Scenario clean(headroom);
    const Model after = Change(*clean.f, clean.before, st);
    const auto& trace = clean.m.disk.trace;
    const int64_t commitPoint = CommitPoint(trace);
    s.m.disk.crashAt = commitPoint + 1;
    Change(*s.f, s.before, st);
    ASSERT_FALSE(st.has_value());
    Machine committed;
    s.m.RebootInto(committed, 0, 0, 0);
    ASSERT_EQ(committed.dbFile.cur, s.dbBefore);
    ASSERT_FALSE(committed.logFile.cur.empty());

    // The recovery's own operations.
    Machine probe(committed);
    ASSERT_TRUE(probe.Open(Room(headroom)).has_value());
    ASSERT_EQ(probe.dbFile.cur, clean.m.dbFile.cur);
    const int64_t total = probe.disk.ops;
    ASSERT_GT(total, 3);

    std::mt19937_64 rng(testing::Seed());
    for (int64_t j = 1; j <= total; j++) {
      for (int variant = 0; variant < 3; variant++) {
        SCOPED_TRACE(common::Sprintf("crash at recovery operation %d, variant %d", j, variant));
        Machine m(committed);
        m.disk.crashAt = j;
        ASSERT_FALSE(m.Open(Room(headroom)).has_value());
        size_t keepDb = 0, keepLog = 0, cut = SIZE_MAX;
        if (variant == 1) keepDb = SIZE_MAX, keepLog = SIZE_MAX;
        if (variant == 2) {
          keepDb = rng() % (m.dbFile.pending.size() + 1);
          keepLog = rng() % (m.logFile.pending.size() + 1);
          cut = rng() % 5000;
        }
        Machine r;
        m.RebootInto(r, keepDb, keepLog, cut);
        auto g = r.Open(Room(headroom));
        ASSERT_TRUE(g.has_value()) << g.error().Message();
        EXPECT_EQ(r.dbFile.cur, clean.m.dbFile.cur);
        ExpectHolds(**g, after);
      }
      SCOPED_TRACE(common::Sprintf("error at recovery operation %d", j));
      Machine m(committed);
      m.disk.failAt = j;
      auto failed = m.Open(Room(headroom));
      ASSERT_FALSE(failed.has_value());
      EXPECT_NE(failed.error().Message().find("injected"), std::string::npos);
      Machine r(m);
      auto g = r.Open(Room(headroom));
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      EXPECT_EQ(r.dbFile.cur, clean.m.dbFile.cur);
      ExpectHolds(**g, after);
    }
  }
}

// An error at each operation of a commit fails its EndUpdate. Before the log's sync the database
// is untouched, the failed epoch is dropped from the log and the same change commits on the same
// filer; from the sync on every call fails until the database is reopened. Either way the reopen
// shows the new state.
TEST(WALCrash, AnErrorAtEveryOperationOfACommit) {
  for (int64_t headroom : kHeadrooms) {
    SCOPED_TRACE(common::Sprintf("headroom %d", headroom));
    Scenario clean(headroom);
    common::Status st;
    const Model after = Change(*clean.f, clean.before, st);
    const Bytes dbAfter = clean.m.dbFile.cur;
    const auto& trace = clean.m.disk.trace;
    const int64_t commitPoint = CommitPoint(trace);
    for (int64_t k = 1; k <= static_cast<int64_t>(trace.size()); k++) {
      SCOPED_TRACE(common::Sprintf("error at operation %d (%s)", k, trace[k - 1]));
      Scenario s(headroom);
      s.m.disk.failAt = k;
      Change(*s.f, s.before, st);
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Message().find("injected"), std::string::npos) << st.error().Message();
      if (k < commitPoint) {
        EXPECT_EQ(s.m.dbFile.cur, s.dbBefore);
        ExpectHolds(*s.f, s.before);
        common::Status again;
        EXPECT_EQ(Change(*s.f, s.before, again), after);
        ASSERT_TRUE(again.has_value()) << again.error().Message();
      } else {
        Bytes b(8);
        const char* sticky = "a commit failed after its log was synced; reopen the database";
        auto begin = s.f->BeginUpdate();
        ASSERT_FALSE(begin.has_value());
        EXPECT_NE(begin.error().Message().find(sticky), std::string::npos);
        EXPECT_NE(begin.error().Message().find("injected"), std::string::npos);
        EXPECT_TRUE(begin.error().Is(ErrReopen));
        EXPECT_FALSE(s.f->ReadAt(b, 0).ok());
        EXPECT_FALSE(s.f->Size().has_value());
        EXPECT_EQ(s.f->Name(), "db");
      }
      s.f.reset();
      Machine r;
      r.dbFile = s.m.dbFile, r.logFile = s.m.logFile;
      auto g = r.Open(Room(headroom));
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      EXPECT_EQ(r.dbFile.cur, dbAfter);
      ExpectHolds(**g, after);
    }
  }
}

// A commit whose log write fails, and whose unfinished epoch then cannot be dropped from the log,
// leaves the filer refusing every call until the database is reopened, which discards the epoch.
TEST(WALCrash, AFailedCommitWhoseEpochCannotBeDroppedBreaksTheFiler) {
  for (int64_t headroom : kHeadrooms) {
    SCOPED_TRACE(common::Sprintf("headroom %d", headroom));
    Scenario s(headroom);
    s.m.disk.failAt = 1;  // the commit's first log write
    s.m.disk.failNext = "log truncate";
    common::Status st;
    Change(*s.f, s.before, st);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(s.m.disk.trace, (std::vector<std::string>{"log write", "log truncate"}));
    auto begin = s.f->BeginUpdate();
    ASSERT_FALSE(begin.has_value());
    EXPECT_TRUE(begin.error().Is(ErrReopen));
    EXPECT_NE(begin.error().Message().find("emptying the log after a failed commit failed"),
              std::string::npos)
        << begin.error().Message();
    s.f.reset();
    Machine r;
    r.dbFile = s.m.dbFile, r.logFile = s.m.logFile;
    auto g = r.Open(Room(headroom));
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(r.dbFile.cur, s.dbBefore);
    ExpectHolds(**g, s.before);
  }
}

// What the random test keeps: allocator contents by handle, and the B-tree's items.
struct State {
  Model blocks;
  std::map<Bytes, Bytes> tree;
};

// Ok when the database over f verifies clean and holds exactly s (the tree's root block is
// handle treeH); otherwise the first difference.
common::Status Check(Filer& f, const State& s, int64_t treeH) {
  Options opts;
  auto a = TRY(NewAllocator(&f, &opts));
  MemFiler bitmap;
  TRY(a->Verify(
      bitmap, [](const common::Error&) { return false; }, nullptr));
  common::Buffer buf;
  for (const auto& [h, b] : s.blocks) {
    auto got = TRY(a->Get(buf, h));
    if (!std::equal(got.begin(), got.end(), b.begin(), b.end())) {
      return common::Fail(common::Sprintf("handle %d differs", h));
    }
  }
  BTree t = TRY(OpenBTree(a.get(), nullptr, treeH));
  std::map<Bytes, Bytes> items;
  auto e = t.SeekFirst();
  if (!e && !IsEOF(e.error())) return common::Fail(e.error());
  while (e) {
    auto item = e->Next();
    if (!item) {
      if (!IsEOF(item.error())) return common::Fail(item.error());
      break;
    }
    items[item->key] = item->value;
  }
  if (items != s.tree) {
    return common::Fail(common::Sprintf("tree has %d items, want %d", items.size(), s.tree.size()));
  }
  return common::Ok();
}

// One to twelve random changes inside a transaction: tree items set, contents allocated (some
// over several pages), grown or shrunk, freed. next is the state they lead to.
void RandomChanges(std::mt19937_64& rng, Allocator& a, BTree& tree, State& next) {
  Model& model = next.blocks;
  const int ops = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < ops; i++) {
    const size_t n = rng() % 3 == 0 ? rng() % 20000 : rng() % 300;
    Bytes b(n, static_cast<uint8_t>(rng()));
    const int kind = static_cast<int>(rng() % 4);
    if (kind == 0) {
      Bytes key = {static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng())};
      b.resize(b.size() % 500);
      ASSERT_TRUE(tree.Set(key, b).has_value());
      next.tree[key] = b;
    } else if (model.empty() || kind == 1) {
      auto h = a.Alloc(b);
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      model[*h] = b;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      if (kind == 2) {
        ASSERT_TRUE(a.Realloc(it->first, b).has_value());
        it->second = b;
      } else {
        ASSERT_TRUE(a.Free(it->first).has_value());
        model.erase(it);
      }
    }
  }
}

// Random allocator and B-tree transactions on the log layer, each committed or rolled back, and a
// crash at a random operation of a commit: the reopened database equals the last committed
// state, or the crashed commit's state when the crash came after its log's sync, and verifies
// clean.
TEST(WALCrash, RandomTransactionsCrashedAndReopenedAgreeWithAModel) {
  const uint64_t seed = testing::Seed();
  SCOPED_TRACE(testing::SeedTrace(seed));
  std::mt19937_64 rng(seed);
  // A headroom the commits sometimes outgrow, and one they fit in.
  for (int64_t headroom : {int64_t{0}, int64_t{4096}, int64_t{1} << 20}) {
    SCOPED_TRACE(common::Sprintf("headroom %d", headroom));
    auto m = std::make_unique<Machine>();
    State committed;
    int64_t treeH = 0;
    {
      auto f = m->Open(Room(headroom)).value();
      Options opts;
      auto a = NewAllocator(f.get(), &opts).value();
      ASSERT_TRUE(f->BeginUpdate().has_value());
      treeH = CreateBTree(a.get(), nullptr).value().second;
      ASSERT_TRUE(f->EndUpdate().has_value());
    }
    int crashes = 0;
    for (int round = 0; round < 40; round++) {
      SCOPED_TRACE(common::Sprintf("round %d", round));
      auto f = m->Open(Room(headroom));
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      auto holds = Check(**f, committed, treeH);
      ASSERT_TRUE(holds.has_value()) << holds.error().Message();
      Options opts;
      auto a = NewAllocator(f->get(), &opts).value();
      a->Compress = rng() % 2 == 0;
      BTree tree = OpenBTree(a.get(), nullptr, treeH).value();
      bool crashed = false;
      for (int tx = 0; tx < 6 && !crashed; tx++) {
        State next = committed;
        ASSERT_TRUE((*f)->BeginUpdate().has_value());
        RandomChanges(rng, *a, tree, next);
        if (rng() % 5 == 0) {
          ASSERT_TRUE((*f)->Rollback().has_value());
          continue;
        }
        // One commit in three crashes at one of its first 16 operations.
        const size_t start = m->disk.trace.size();
        if (rng() % 3 == 0) m->disk.crashAt = m->disk.ops + 1 + static_cast<int64_t>(rng() % 16);
        auto st = (*f)->EndUpdate();
        if (!m->disk.crashed) {
          ASSERT_TRUE(st.has_value()) << st.error().Message();
          committed = next;
          m->disk.crashAt = 0;
          continue;
        }
        crashed = true;
        crashes++;
        ASSERT_FALSE(st.has_value());
        const auto& trace = m->disk.trace;
        // Past its commit point a commit that logged pages has synced the log twice (the pages,
        // then the checkpoint); one that logged none syncs once there, and is only judged
        // either way.
        const bool durable =
            std::count(trace.begin() + ptrdiff_t(start), trace.end() - 1, "log sync") >= 2;
        tree = BTree();
        a.reset();
        f->reset();
        auto rebooted = std::make_unique<Machine>();
        const size_t keepDb = rng() % (m->dbFile.pending.size() + 1);
        const size_t keepLog = rng() % 2 ? SIZE_MAX : rng() % (m->logFile.pending.size() + 1);
        m->RebootInto(*rebooted, keepDb, keepLog, rng() % 8000);
        m = std::move(rebooted);
        auto g = m->Open(Room(headroom));
        ASSERT_TRUE(g.has_value()) << g.error().Message();
        // Unless the log's sync returned, either state may have survived: the epoch's checkpoint
        // can reach the disk before the sync does.
        if (durable || Check(**g, next, treeH).has_value()) committed = next;
        auto now = Check(**g, committed, treeH);
        ASSERT_TRUE(now.has_value())
            << (durable ? "after" : "before") << " the commit point: " << now.error().Message();
      }
    }
    EXPECT_GT(crashes, 5);
  }
}

}  // namespace
}  // namespace strata

namespace strata {
namespace {

// Random transactions committed through the log with both files on a disk that a power cut may
// leave with any part of what was not yet synced, in any order (common/power_cut.h). A cut before
// every single change of either file, several times over, reopens to the state before or after
// the commit in flight, verified clean, and to the state after it once its log was synced; every
// commit that returned stays.
//
// Before the pages' sync the log may hold any ruin of the epoch, and one that no crash of the
// process leaves (a packet whose bytes never came, between two that did) may be refused as
// damage: the packets carry nothing that tells such a ruin from a log damaged after its sync.
// Cut between the checkpoint's write and the log's next sync, the pages are durable, so a
// checkpoint that landed replays them whole.
TEST(WALPowerCut, AnyPartOfTheUnsyncedWritesReopensToOneSideOfTheCommit) {
  const uint64_t seed = common::testing::PowerCutSeed(7);
  const int rounds = common::testing::PowerCutRounds(4);
  std::mt19937_64 rng(seed);
  common::testing::PowerCutLog disk;
  Machine m;
  m.dbFile.powerCut = m.logFile.powerCut = &disk;
  const int dbId = m.dbFile.powerCutId = disk.AddFile({});
  const int logId = m.logFile.powerCutId = disk.AddFile({});
  auto f = m.Open().value();

  // states[j] is the state after commit j, which made changes [starts[j], ends[j]). Commit 0
  // makes the tree; the cuts begin after it.
  std::vector<State> states(1);
  std::vector<size_t> starts, ends;
  Options opts;
  auto a = NewAllocator(f.get(), &opts).value();
  // Uncompressed, the contents (runs of one byte) span many pages, so an epoch many log writes.
  a->Compress = false;
  ASSERT_TRUE(f->BeginUpdate().has_value());
  int64_t treeH = CreateBTree(a.get(), nullptr).value().second;
  starts.push_back(disk.Changes());
  ASSERT_TRUE(f->EndUpdate().has_value());
  ends.push_back(disk.Changes());
  BTree tree = OpenBTree(a.get(), nullptr, treeH).value();
  for (int tx = 0; tx < 8; tx++) {
    State next = states.back();
    ASSERT_TRUE(f->BeginUpdate().has_value());
    RandomChanges(rng, *a, tree, next);
    starts.push_back(disk.Changes());
    auto st = f->EndUpdate();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ends.push_back(disk.Changes());
    states.push_back(next);
  }
  tree = BTree();
  a.reset();
  f.reset();

  // The commit point of commit j: the log's last sync before the commit's first database change.
  auto commitPoint = [&](size_t j) {
    size_t point = ends[j];
    for (size_t i = starts[j]; i < ends[j] && disk.FileOf(i) != dbId; i++) {
      if (disk.IsSync(i)) point = i;
    }
    return point;
  };
  int cuts = 0, after = 0, refused = 0;
  for (size_t at = ends[0]; at <= disk.Changes(); at++) {
    size_t returned = 0;  // commits that had returned
    while (returned < ends.size() && ends[returned] <= at) returned++;
    const bool inFlight = returned < starts.size() && starts[returned] < at;
    const bool durable = inFlight && at > commitPoint(returned);
    for (int round = 0; round < rounds; round++) {
      const uint64_t grain = round % 2 == 0 ? 512 : 4096;
      SCOPED_TRACE(common::Sprintf("cut before change %d of %d, round %d, grain %d, seed %d", at,
                                   disk.Changes(), round, grain, seed));
      auto files = disk.Cut(at, rng, grain);
      Machine r;
      r.dbFile.cur = r.dbFile.durable = files[size_t(dbId)];
      r.logFile.cur = r.logFile.durable = files[size_t(logId)];
      auto g = r.Open();
      cuts++;
      if (!g.has_value() && !durable &&
          (g.error().Is(ErrInvalidWAL) || g.error().Is(ErrDecodeScalars))) {
        refused++;
        continue;
      }
      ASSERT_TRUE(g.has_value()) << g.error().Message();
      if (durable) {
        auto now = Check(**g, states[returned], treeH);
        ASSERT_TRUE(now.has_value()) << "a commit whose log was synced: " << now.error().Message();
        after++;
        continue;
      }
      auto old = Check(**g, states[returned - 1], treeH);
      if (old.has_value()) continue;
      ASSERT_TRUE(inFlight) << "a commit that returned was lost: " << old.error().Message();
      auto now = Check(**g, states[returned], treeH);
      ASSERT_TRUE(now.has_value())
          << "neither before nor after the commit in flight: " << old.error().Message() << "; "
          << now.error().Message();
      after++;
    }
  }
  std::printf("%d cuts: %d after the commit in flight, %d refused as damage\n", cuts, after,
              refused);
  EXPECT_GT(cuts, 100);
  EXPECT_GT(after, 0);
}

}  // namespace
}  // namespace strata
