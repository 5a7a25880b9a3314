#include "strata/acid_filer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/format.h"
#include "strata/btree.h"
#include "strata/errors.h"
#include "strata/ilseq.h"

// Order of a commit (the outermost EndUpdate of the rollback layer writes every dirty page
// through logWrite, then calls checkpoint):
//   header and write packets, buffered    nothing durable; a crash leaves an epoch without its
//                                          checkpoint, which the next open discards
//   1 checkpoint packet, 2 flush, 3 sync  the commit point: once the sync returns the epoch is
//                                          committed, and the next open replays it
//   4 peak size, 5 pages into the db, 6 truncate, 7 sync the db, 8 empty the log,
//   9 reset the writer, 10 new epoch, 11 sync the log
// Replaying a committed epoch twice gives the same database, so a crash anywhere after step 3 is
// mended by the next open.
//
// With a headroom the log keeps its size and each epoch overwrites the emptied log in place (so
// its syncs change no file size). A write cut short by a crash then leaves new bytes followed by
// the emptied log's old ones: the empty packet's, or zeros. Zeros may follow a checkpoint, and
// three rules follow, whatever headroom the opener keeps (a log that grows never shows these
// shapes):
//   - a packet that does not decode, or whose items are wrong, with only zeros after it: no
//     checkpoint follows, so its epoch never committed (or it was already in the database when
//     an emptying was cut); it is discarded. Damage followed by anything else is still refused.
//   - first 16 bytes that mix the header's and the empty packet's bytes: one was cut while being
//     written over the other, either the start of an epoch (never committed) or the emptying
//     after the database sync; discarded.
//   - the empty packet followed by bytes that are not zero (an emptying cut short): the log is
//     emptied again, so that a later epoch cut short is again followed only by zeros.
// The checkpoint is written after the rest of its epoch and its length after the rest of it, so
// a cut one reads as a packet of length 0 (too few items), never as a checkpoint of another size.
// Emptying writes zeros only over what the last epoch used: the rest is still zero.
// These rules hold for a crash of the process, whose writes all reach the file in order. A power
// cut can land unsynced writes in place in any order (a page of zeros before the empty packet
// that precedes it); the recovery refuses such a log although the database is whole, until the
// log is removed. Emptying a log by cutting it to nothing is one change of its size, all or
// nothing, so callers that must reopen unattended after a power cut keep a headroom of 0.

namespace strata {

const common::Error kUnexpectedEOF = common::Error::Named("unexpected EOF");

namespace {

constexpr size_t kBufSize = 4096;
// With a headroom the writer's 4096-byte blocks go to the file up to this many at a time: a
// commit's log and its emptying are a write call each, not one per block.
constexpr size_t kGatherBlocks = 64;
constexpr int64_t kHeader = 0, kWriteData = 1, kCheckpoint = 2, kEmpty = 3;
constexpr int64_t kWALTypeACIDFiler0 = 0;

int64_t roundUp16(int64_t n) {
  return (n + 15) & ~int64_t{15};
}

// One packet: the length, the encoded items, the zero fill.
common::Result<Bytes> encodePacket(std::span<const Scalar> items) {
  const Bytes payload = TRY(EncodeScalars(items));
  const size_t l = payload.size();
  Bytes packet(static_cast<size_t>(roundUp16(static_cast<int64_t>(l) + 4)), 0);
  packet[0] = static_cast<uint8_t>(l >> 24), packet[1] = static_cast<uint8_t>(l >> 16);
  packet[2] = static_cast<uint8_t>(l >> 8), packet[3] = static_cast<uint8_t>(l);
  std::memcpy(packet.data() + 4, payload.data(), l);
  return packet;
}

const Bytes& headerPacket() {
  static const Bytes p = [] {
    const Scalar items[] = {kHeader, kWALTypeACIDFiler0, std::string()};
    return encodePacket(items).value();
  }();
  return p;
}

const Bytes& emptyPacket() {
  static const Bytes p = [] {
    const Scalar items[] = {kEmpty};
    return encodePacket(items).value();
  }();
  return p;
}

// True when b is neither the header nor the empty packet but each of its bytes is one of theirs
// at its place: one of the two cut while being written over the other.
bool mixesHeaderAndEmpty(std::span<const uint8_t> b) {
  const Bytes& h = headerPacket();
  const Bytes& e = emptyPacket();
  if (b.size() != h.size() || h.size() != e.size()) return false;
  if (std::equal(b.begin(), b.end(), h.begin()) || std::equal(b.begin(), b.end(), e.begin())) {
    return false;
  }
  for (size_t i = 0; i < b.size(); i++) {
    if (b[i] != h[i] && b[i] != e[i]) return false;
  }
  return true;
}

bool isInt(const Scalar& s, int64_t v) {
  const auto* i = std::get_if<int64_t>(&s);
  return i != nullptr && *i == v;
}

// The first packet of an epoch: three items, the first two the integer 0.
bool isHeader(const std::vector<Scalar>& items) {
  return items.size() == 3 && isInt(items[0], kHeader) && isInt(items[1], kWALTypeACIDFiler0);
}

// A write packet as a commit logs it: three items, the kind, the bytes and their offset. No
// commit logs a negative offset, or a page that ends past the largest offset; replayed, the first
// would reach below the database filer (into the SQL engine's header, through its view from byte
// 16) and the second would fail after the lower pages landed.
bool isWriteData(const std::vector<Scalar>& items) {
  if (items.size() != 3 || !isInt(items[0], kWriteData)) return false;
  const auto* b = std::get_if<std::vector<uint8_t>>(&items[1]);
  const auto* off = std::get_if<int64_t>(&items[2]);
  return b != nullptr && off != nullptr && *off >= 0 &&
         b->size() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - *off);
}

common::Error invalidWAL(const std::string& name, common::Error more) {
  return NewErrILSEQ({.Type = ErrInvalidWAL.value, .Name = name, .More = std::move(more)});
}

common::Error invalidWAL(const std::string& name, const std::string& text) {
  return invalidWAL(name, common::Error(text));
}

// A 4096-byte buffered sequential reader over the log, which knows the log's size so that a
// packet's announced length is checked against the bytes left before room is made for it.
class walReader {
 public:
  walReader(OSFile* f, int64_t size) : f_(f), size_(size) {}

  int64_t Pos() const { return pos_; }
  int64_t Left() const { return size_ - pos_; }

  // Fills b whole. A short read fails with the read's error: kEOF when nothing was left, and
  // kUnexpectedEOF when part of b was read.
  IOResult Read(std::span<uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (at_ == buf_.size()) {
        buf_.resize(kBufSize);
        at_ = 0;
        IOResult r = f_->Read(buf_);
        buf_.resize(r.n);
        if (r.n == 0) {
          if (r.ok() || IsEOF(*r.err)) return {done, done == 0 ? kEOF : kUnexpectedEOF};
          return {done, r.err};
        }
      }
      const size_t n = std::min(b.size() - done, buf_.size() - at_);
      std::memcpy(b.data() + done, buf_.data() + at_, n);
      at_ += n, done += n;
      pos_ += static_cast<int64_t>(n);
    }
    return {done, std::nullopt};
  }

  // True when every byte from off to the end of the log is zero; the position does not move.
  common::Result<bool> ZerosFrom(int64_t off) {
    std::vector<uint8_t> chunk(kBufSize);
    while (off < size_) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kBufSize, size_ - off));
      IOResult r = f_->ReadAt(std::span(chunk).first(n), off);
      if (!r.ok()) return common::Fail(*r.err);
      if (std::any_of(chunk.begin(), chunk.begin() + n, [](uint8_t x) { return x != 0; })) {
        return false;
      }
      off += static_cast<int64_t>(n);
    }
    return true;
  }

 private:
  OSFile* f_;
  const int64_t size_;
  int64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
};

// What reading one packet found.
struct Packet {
  enum { kItems, kEnd, kCut, kZeros, kUndecodable } kind = kItems;
  std::vector<Scalar> items;
  std::optional<common::Error> err;  // why a kUndecodable payload did not decode
};

// Reads one packet. The end of the log at the packet's start (kEnd), inside it (kCut: a length
// that runs past the end, its top bit set included) or zero bytes from its start to the end
// (kZeros) are outcomes, not errors, and so is a payload that does not decode (kUndecodable, the
// reader past it); a read error is an error.
common::Result<Packet> readPacket(walReader& r) {
  const int64_t start = r.Pos();
  uint8_t lb[4];
  IOResult got = r.Read(lb);
  if (!got.ok()) {
    if (IsEOF(*got.err)) return Packet{Packet::kEnd, {}, std::nullopt};
    if (got.err->Is(kUnexpectedEOF)) return Packet{Packet::kCut, {}, std::nullopt};
    return common::Fail(*got.err);
  }
  const uint32_t l = uint32_t{lb[0]} << 24 | uint32_t{lb[1]} << 16 | uint32_t{lb[2]} << 8 | lb[3];
  if (l == 0 && TRY(r.ZerosFrom(start))) return Packet{Packet::kZeros, {}, std::nullopt};
  const int64_t rest = roundUp16(int64_t{l} + 4) - 4;
  if ((l & 0x80000000u) != 0 || rest > r.Left()) return Packet{Packet::kCut, {}, std::nullopt};
  std::vector<uint8_t> payload(static_cast<size_t>(rest));
  got = r.Read(payload);
  if (!got.ok()) return common::Fail(*got.err);
  auto items = DecodeScalars(std::span(payload).first(l));
  if (!items) return Packet{Packet::kUndecodable, {}, items.error()};
  return Packet{Packet::kItems, std::move(*items), std::nullopt};
}

// The key of a logged write in the recovery's tree: its offset as 8 bytes, most significant
// first, so that the tree's byte-wise order is the order of offsets.
std::array<uint8_t, 8> offsetKey(int64_t off) {
  std::array<uint8_t, 8> k;
  for (int i = 0; i < 8; i++)
    k[i] = static_cast<uint8_t>(static_cast<uint64_t>(off) >> (56 - 8 * i));
  return k;
}

int64_t keyOffset(std::span<const uint8_t> k) {
  uint64_t off = 0;
  for (uint8_t b : k.first(8)) off = off << 8 | b;
  return static_cast<int64_t>(off);
}

// Writes every item of the tree into db at its offset, in key order.
common::Status replay(BTree& writes, Filer& db) {
  auto e = writes.SeekFirst();
  if (!e) return IsEOF(e.error()) ? common::Ok() : common::Fail(e.error());
  for (;;) {
    auto item = e->Next();
    if (!item) return IsEOF(item.error()) ? common::Ok() : common::Fail(item.error());
    IOResult w = db.WriteAt(item->value, keyOffset(item->key));
    if (!w.ok()) return common::Fail(*w.err);
  }
}

}  // namespace

WALOption MinWAL(int64_t min) {
  return [min](WALOptions& o) -> common::Status {
    // Rounding up would overflow; no file can be that long anyway.
    if (min > std::numeric_limits<int64_t>::max() - 15) {
      return common::Fail(NewErrINVAL("strata.MinWAL: headroom out of limits", min));
    }
    o.headroom = min < 0 ? 0 : roundUp16(min);
    return common::Ok();
  };
}

// ---- buffered writer ---------------------------------------------------------------------------

common::Status walWriter::Write(std::span<const uint8_t> b) {
  if (err_) return common::Fail(*err_);
  const size_t gathered = blocks_ * kBufSize;
  while (!b.empty()) {
    const size_t n = std::min(b.size(), gathered - buf_.size());
    buf_.insert(buf_.end(), b.begin(), b.begin() + n);
    b = b.subspan(n);
    if (buf_.size() == gathered) TRY(Flush());
  }
  return common::Ok();
}

common::Status walWriter::Flush() {
  if (err_) return common::Fail(*err_);
  if (buf_.empty()) return common::Ok();
  pos_ += static_cast<int64_t>(buf_.size());
  IOResult r = f_->Write(buf_);
  if (!r.ok() || r.n != buf_.size()) {
    err_ = r.err.value_or(common::Error("short write"));
    return common::Fail(*err_);
  }
  buf_.clear();
  return common::Ok();
}

common::Status walWriter::WriteLengthLast(std::span<const uint8_t> packet) {
  TRY(Flush());
  const int64_t at = pos_;
  pos_ += static_cast<int64_t>(packet.size());
  for (auto [part, off] : {std::pair(packet.subspan(4), at + 4), std::pair(packet.first(4), at)}) {
    IOResult r = f_->WriteAt(part, off);
    if (!r.ok() || r.n != part.size()) {
      err_ = r.err.value_or(common::Error("short write"));
      return common::Fail(*err_);
    }
  }
  return common::Ok();
}

void walWriter::Reset() {
  buf_.clear();
  err_.reset();
}

// ---- the filer ---------------------------------------------------------------------------------

ACIDFiler0::ACIDFiler0(Filer* db, OSFile* wal, WALOptions opts)
    : db_(db), wal_(wal), opts_(opts), bwal_(wal, opts.headroom > 0 ? kGatherBlocks : 1) {}

common::Result<std::unique_ptr<ACIDFiler0>> NewACIDFiler(Filer* db, OSFile* wal,
                                                         std::span<const WALOption> opts) {
  auto nilArgument = [] {
    return common::Fail(NewErrINVAL("strata.NewRollbackFiler, nil argument", nullptr));
  };
  if (wal == nullptr) return nilArgument();
  const FileInfo st = TRY(wal->Stat());
  WALOptions o;
  for (const auto& opt : opts) TRY(opt(o));
  // The log's status and the options are checked first; a recovery must not reach a null db.
  if (db == nullptr) return nilArgument();
  auto f = std::make_unique<ACIDFiler0>(db, wal, o);
  if (st.size != 0) TRY(f->recover());
  ACIDFiler0* p = f.get();
  f->rf_ = TRY(NewRollbackFiler(
      db, [p](int64_t sz) { return p->checkpoint(sz); },
      [p](std::span<const uint8_t> b, int64_t off) { return p->logWrite(b, off); }));
  return f;
}

common::Status ACIDFiler0::broken() const {
  if (!isBroken_.load(std::memory_order_acquire)) return common::Ok();
  return common::Fail(*brokenErr_);
}

common::Status ACIDFiler0::BeginUpdate() {
  TRY(broken());
  return rf_->BeginUpdate();
}

common::Status ACIDFiler0::Close() {
  return rf_->Close();
}

common::Status ACIDFiler0::EndUpdate() {
  TRY(broken());
  common::Status st = rf_->EndUpdate();
  if (!st && !isBroken_.load(std::memory_order_acquire) && !newEpoch_) abandonEpoch();
  return st;
}

std::string ACIDFiler0::Name() const {
  return rf_->Name();
}

common::Status ACIDFiler0::PunchHole(int64_t off, int64_t size) {
  TRY(broken());
  return rf_->PunchHole(off, size);
}

IOResult ACIDFiler0::ReadAt(std::span<uint8_t> b, int64_t off) {
  if (auto st = broken(); !st) return {0, st.error()};
  return rf_->ReadAt(b, off);
}

common::Status ACIDFiler0::Rollback() {
  TRY(broken());
  return rf_->Rollback();
}

common::Result<int64_t> ACIDFiler0::Size() {
  TRY(broken());
  return rf_->Size();
}

common::Status ACIDFiler0::Sync() {
  TRY(broken());
  return rf_->Sync();
}

common::Status ACIDFiler0::Truncate(int64_t size) {
  TRY(broken());
  return rf_->Truncate(size);
}

IOResult ACIDFiler0::WriteAt(std::span<const uint8_t> b, int64_t off) {
  if (auto st = broken(); !st) return {0, st.error()};
  return rf_->WriteAt(b, off);
}

// ---- the log -----------------------------------------------------------------------------------

common::Status ACIDFiler0::writePacket(std::span<const Scalar> items) {
  return bwal_.Write(TRY(encodePacket(items)));
}

common::Status ACIDFiler0::writeCheckpoint(int64_t sz) {
  const Scalar cp[] = {kCheckpoint, sz};
  if (opts_.headroom == 0) {
    // The log grows, so a cut write shortens it, which recovery tells apart.
    TRY(writePacket(cp));
    return bwal_.Flush();
  }
  return bwal_.WriteLengthLast(TRY(encodePacket(cp)));
}

common::Status ACIDFiler0::startEpoch() {
  newEpoch_ = false;
  data_.clear();
  const Scalar header[] = {kHeader, kWALTypeACIDFiler0, std::string()};
  return writePacket(header);
}

// The packet of (kWriteData, b, off), encoded straight into the log's buffer: the page is copied
// once instead of into an item, a payload and a packet of its own. The bytes before the page's
// are those of the same items with any page of its size, so they are encoded once per size.
common::Status ACIDFiler0::writeDataPacket(std::span<const uint8_t> b, int64_t off) {
  if (!dataHead_ || dataHeadFor_ != b.size()) {
    dataHead_.reset();
    const Scalar head[] = {kWriteData, Bytes(b.size(), 0)};
    Bytes h = TRY(EncodeScalars(head));
    h.resize(h.size() - b.size());
    dataHead_ = std::move(h);
    dataHeadFor_ = b.size();
  }
  const Scalar tail[] = {off};
  const Bytes t = TRY(EncodeScalars(tail));
  const size_t l = dataHead_->size() + b.size() + t.size();
  const uint8_t length[4] = {static_cast<uint8_t>(l >> 24), static_cast<uint8_t>(l >> 16),
                             static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)};
  static constexpr uint8_t kZeros[16] = {};
  const size_t fill = static_cast<size_t>(roundUp16(static_cast<int64_t>(l) + 4)) - (l + 4);
  TRY(bwal_.Write(length));
  TRY(bwal_.Write(*dataHead_));
  TRY(bwal_.Write(b));
  TRY(bwal_.Write(t));
  return bwal_.Write(std::span(kZeros).first(fill));
}

IOResult ACIDFiler0::logWrite(std::span<const uint8_t> b, int64_t off) {
  common::Status st = common::Ok();
  if (newEpoch_) st = startEpoch();
  if (st) st = writeDataPacket(b, off);
  if (!st) {
    // The level that holds the pages is dropped by the failed EndUpdate.
    data_.clear();
    return {0, st.error()};
  }
  data_.push_back({b, off});
  return {b.size(), std::nullopt};
}

common::Status ACIDFiler0::checkpoint(int64_t sz) {
  common::Status st = checkpointSteps(sz);
  // The pages data_ refers to are released when the rollback layer's EndUpdate returns.
  data_.clear();
  return st;
}

common::Status ACIDFiler0::checkpointSteps(int64_t sz) {
  // A commit that only changed the size has written no page, so no header yet.
  if (newEpoch_) TRY(startEpoch());
  if (!data_.empty()) {
    // The epoch's pages are durable before its checkpoint is written: within one sync a disk
    // may keep the checkpoint and lose part of a page, which nothing in the packets would tell
    // from the page's own zeros, and the replay would write into the database.
    TRY(bwal_.Flush());
    TRY(wal_->Sync());
  }
  TRY(writeCheckpoint(sz));
  // Past this point the epoch may be durable: a failure breaks the filer until the next open
  // settles it.
  auto afterCommitPoint = [&]() -> common::Status {
    TRY(wal_->Sync());
    const FileInfo st = TRY(wal_->Stat());
    if (st.size > peakWal_.load()) peakWal_.store(st.size);
    for (const acidWrite& w : data_) {
      std::span<const uint8_t> b = w.b;
      if (w.off >= sz) continue;
      if (static_cast<int64_t>(b.size()) > sz - w.off) b = b.first(static_cast<size_t>(sz - w.off));
      IOResult r = db_->WriteAt(b, w.off);
      if (!r.ok()) return common::Fail(*r.err);
    }
    TRY(db_->Truncate(sz));
    TRY(db_->Sync());
    TRY(emptyLog());
    bwal_.Reset();
    newEpoch_ = true;
    return wal_->Sync();
  };
  common::Status st = afterCommitPoint();
  if (!st) {
    brokenErr_ = ErrReopen.WithMessage(
        st.error()
            .Wrap(common::Sprintf(
                "%s: a commit failed after its log was synced; reopen the database", db_->Name()))
            .Message());
    isBroken_.store(true, std::memory_order_release);
    // The caller learns that the commit may have landed.
    return common::Fail(*brokenErr_);
  }
  return st;
}

// The log holds the failed commit's header and pages but no checkpoint, and the writer keeps its
// error: without this every later commit would fail, or append its epoch behind the dead one.
void ACIDFiler0::abandonEpoch() {
  data_.clear();
  bwal_.Reset();
  newEpoch_ = true;
  common::Status st = emptyLog();
  bwal_.Reset();
  if (!st) {
    // The next open discards the unfinished epoch.
    brokenErr_ = ErrReopen.WithMessage(
        st.error()
            .Wrap(common::Sprintf(
                "%s: emptying the log after a failed commit failed; reopen the database",
                db_->Name()))
            .Message());
    isBroken_.store(true, std::memory_order_release);
  }
}

common::Status ACIDFiler0::emptyLog() {
  const int64_t room = opts_.headroom;
  // Past the empty packet only what the epoch wrote needs zeros again (all of the headroom when
  // that is not known).
  const int64_t used = zeroed_ ? std::clamp<int64_t>(bwal_.Pos(), 16, room) : room;
  zeroed_ = false;
  bwal_.Reset();
  bwal_.Rewind();
  TRY(wal_->Truncate(room));
  TRY(wal_->Seek(0, SEEK_SET));
  if (room == 0) return common::Ok();
  // The empty packet, then zeros: bytes of an older, longer epoch must not follow it, so that a
  // later short epoch is followed only by zeros.
  static const std::vector<uint8_t> zeros(kBufSize, 0);
  TRY(bwal_.Write(emptyPacket()));
  for (int64_t left = used - 16; left > 0; left -= static_cast<int64_t>(kBufSize)) {
    TRY(bwal_.Write(
        std::span(zeros).first(static_cast<size_t>(std::min<int64_t>(left, kBufSize)))));
  }
  TRY(bwal_.Flush());
  TRY(wal_->Seek(0, SEEK_SET));
  bwal_.Rewind();
  zeroed_ = true;
  return common::Ok();
}

// ---- recovery ----------------------------------------------------------------------------------

common::Status ACIDFiler0::recover() {
  const std::string name = wal_->Name();
  auto st = wal_->Stat();
  if (!st) return common::Fail(invalidWAL(name, st.error()));
  const int64_t size = st->size;
  // A size that is not a multiple of 16 is damage, unless it is the cut tail of an epoch that
  // never reached its checkpoint (a crash inside a log write): that one is discarded.
  const bool misaligned = size % 16 != 0;
  auto fileSize = [&] {
    return common::Fail(NewErrILSEQ({.Type = ErrFileSize.value, .Arg = size, .Name = name}));
  };
  TRY(wal_->Seek(0, SEEK_SET));
  walReader r(wal_, size);
  // An epoch that ends before its checkpoint never committed: the database is not touched and
  // the log is emptied.
  auto discard = [&]() -> common::Status {
    recovery_.discardedBytes = size;
    TRY(emptyLog());
    return wal_->Sync();
  };
  // A damaged packet with only zeros after it is the front of a write cut short over an emptied
  // log (see the top of this file); anything else is refused with err. Nothing at all after it
  // counts only when this opener keeps a headroom: a log that grows shows a cut by its size.
  auto damaged = [&](common::Error err) -> common::Status {
    if ((opts_.headroom > 0 || r.Pos() < size) && TRY(r.ZerosFrom(r.Pos()))) return discard();
    return common::Fail(std::move(err));
  };

  // The rules for a log written in place hold whatever headroom this opener keeps: the log may
  // come from one that kept another.
  // A cut at the log's front leaves its size a multiple of 16: a misaligned size is checked first.
  if (size >= 16 && !misaligned) {
    uint8_t front[16];
    IOResult got = wal_->ReadAt(front, 0);
    if (!got.ok()) return common::Fail(*got.err);
    if (mixesHeaderAndEmpty(front)) return discard();
  }
  auto first = readPacket(r);
  if (misaligned && !(first && (first->kind == Packet::kCut ||
                                (first->kind == Packet::kItems && isHeader(first->items))))) {
    return fileSize();
  }
  if (!first) return common::Fail(first.error());
  Packet p = std::move(*first);
  if (p.kind == Packet::kUndecodable) return damaged(*p.err);
  if (p.kind != Packet::kItems) return discard();
  if (p.items.size() == 1 && isInt(p.items[0], kEmpty)) {
    if (!TRY(r.ZerosFrom(r.Pos()))) return discard();
    TRY(wal_->Seek(0, SEEK_SET));
    return common::Ok();
  }
  if (!isHeader(p.items)) {
    return damaged(invalidWAL(name, common::Sprintf("invalid packet items %#v", p.items)));
  }

  // A later write at an offset replaces an earlier one.
  BTree writes = NewBTree(nullptr);
  for (;;) {
    auto next = readPacket(r);
    if (misaligned &&
        (!next || next->kind == Packet::kItems || next->kind == Packet::kUndecodable)) {
      // Only the cut tail of an epoch explains the size; a packet must not be read past it, and
      // every whole packet before the cut is one of the epoch's writes.
      if (!next || next->kind != Packet::kItems || !isWriteData(next->items)) return fileSize();
    }
    if (!next) return common::Fail(next.error());
    p = std::move(*next);
    if (p.kind == Packet::kUndecodable) return damaged(*p.err);
    if (p.kind != Packet::kItems) return discard();
    auto& items = p.items;
    if (items.size() < 2) {
      return damaged(invalidWAL(name, common::Sprintf("too few packet items %#v", items)));
    }
    if (isInt(items[0], kWriteData)) {
      if (!isWriteData(items)) {
        return damaged(invalidWAL(name, common::Sprintf("invalid data packet items %#v", items)));
      }
      const int64_t off = std::get<int64_t>(items[2]);
      TRY(writes.Set(offsetKey(off), std::get<std::vector<uint8_t>>(items[1])));
      continue;
    }
    if (!isInt(items[0], kCheckpoint)) {
      return damaged(invalidWAL(name, common::Sprintf("packet tag %v", items[0])));
    }
    // The checkpoint must be the last packet; the zeros of a log written in place may follow it.
    const bool zerosOnly = TRY(r.ZerosFrom(r.Pos()));
    if (!zerosOnly) {
      uint8_t one[1];
      IOResult more = r.Read(one);
      if (more.n > 0 || more.ok()) {
        return common::Fail(invalidWAL(
            name, common::Sprintf("checkpoint n %d, err %v", more.n,
                                  more.err ? more.err->Message() : std::string("<nil>"))));
      }
    }
    const auto* sz = items.size() == 2 ? std::get_if<int64_t>(&items[1]) : nullptr;
    // No commit logs a negative size.
    if (sz == nullptr || *sz < 0) {
      return damaged(
          invalidWAL(name, common::Sprintf("checkpoint packet invalid items %#v", items)));
    }
    TRY(replay(writes, *db_));
    TRY(db_->Truncate(*sz));
    TRY(db_->Sync());
    TRY(emptyLog());
    recovery_.replayed = true;
    return wal_->Sync();
  }
}

}  // namespace strata
