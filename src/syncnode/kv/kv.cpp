/*
 * Keeps ledgers, transactions and sync progress in transactional key-value files, and answers
 * lookups from them. Ordinary reads and writes funnel through read and write, which pick the state
 * or block file, run one engine transaction and copy or put bytes; the token records handle their
 * own transactions. Handles are shared under one reader-writer lock, while the progress counters
 * have a separate lock and are copied out before any store is touched. Ledger inserts commit the
 * block file first, then advance the counters and save them. A write that leaves its store
 * unusable makes write hand over to reopen, which swaps the handle for later calls.
 */
#include "syncnode/kv/kv.h"

#include <charconv>
#include <filesystem>

#include "common/format.h"
#include "common/json/json.h"
#include "kronel/kronel.h"
#include "message.pb.h"
#include "syncnode/core/readers.h"
#include "tarsk/bucket.h"
#include "tarsk/format.h"
#include "tarsk/tx.h"

namespace syncnode::kv {

// The block lookups return this first error unchanged. The two transaction errors serve as bases:
// their lookups replace the message with one that carries the hash asked for.
const common::Error ErrNoSuchBlock = common::Error::Named("no such block");
const common::Error ErrNoSuchTransaction = common::Error::Named("no such transaction");
const common::Error ErrNoSuchTransactionReceipt =
    common::Error::Named("no such transaction receipt");

namespace {

// These names are part of the stored format. After a rename, openStore would create a new empty
// bucket beside the old one, and entries saved earlier would no longer be found.
constexpr std::string_view kStateBucket = "state";
constexpr std::string_view kBlockBucket = "block";
constexpr std::string_view kBlockIndexBucket = "block_index";
constexpr std::string_view kTransactionBucket = "transaction";
constexpr std::string_view kReceiptBucket = "transaction_receipt";
constexpr std::string_view kTokenBucket = "token";
constexpr std::string_view kCurrentBlockKey = "currentBlock";
constexpr std::string_view kHighestBlockKey = "highestBlock";

constexpr uint32_t kFileMode = 0600;

// The data directory and a file name joined by "/" and cleaned of "." and repeated separators.
std::string storePath(const std::string& dir, const std::string& name) {
  // A directory "/data/" and name "block" first join to "/data//block", which normalises to
  // "/data/block". The work is purely on the text, so symbolic links are not resolved.
  return (std::filesystem::path(dir + "/" + name)).lexically_normal().string();
}

// The whole text must be decimal digits that fit in 64 bits. "120" gives 120, while "12x", "-1",
// an empty text and an overflowing number give 0, so a caller cannot tell a stored 0 from a bad
// value.
uint64_t parseDecimal(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

// Opens a store and makes its buckets; any failure ends the process.
std::unique_ptr<tarsk::DB> openStore(const std::string& path,
                                     std::initializer_list<std::string_view> buckets) {
  auto db = tarsk::DB::Open(path, kFileMode);
  if (!db) kronel::Fatal(db.error());
  // The buckets are made on every open, so write can treat a missing bucket as an error and never
  // has to create one itself.
  auto made = (*db)->Update([&](tarsk::Tx& tx) -> common::Status {
    for (std::string_view name : buckets) TRY(tx.CreateBucketIfNotExists(name));
    return common::Ok();
  });
  if (!made) kronel::Fatal("create bucket: ", made.error());
  return std::move(*db);
}

// What the engine's Put would refuse, checked before a batch is written: the batch shares one
// commit, so a key from a bad reply must fail its own item and not every item with it.
common::Status storable(std::string_view key, std::string_view value) {
  // Both limits are inclusive: a key of exactly MaxKeySize bytes passes. An empty value passes
  // too, but an empty key does not.
  if (key.empty()) return common::Fail(tarsk::ErrKeyRequired);
  if (key.size() > tarsk::MaxKeySize) return common::Fail(tarsk::ErrKeyTooLarge);
  if (value.size() > tarsk::MaxValueSize) return common::Fail(tarsk::ErrValueTooLarge);
  return common::Ok();
}

// Parse errors are passed on unchanged. Valid JSON of another kind, such as an array, fails with a
// message naming that kind, so callers can rely on having an object.
common::Result<boost::json::object> decodeObject(const std::string& text) {
  auto v = TRY(common::json::Parse(text));
  if (!v.is_object()) {
    return common::Fail(
        common::Sprintf("json: stored value is %s, not object", common::json::KindName(v)));
  }
  return std::move(v.get_object());
}

}  // namespace

// Copies all four fields under one lock, so they belong to the same moment. Calling the single
// getters in turn could mix values from before and after an update.
SyncState::Fields SyncState::Get() const {
  std::lock_guard lock(mu_);
  return f_;
}
uint64_t SyncState::StartingBlock() const {
  std::lock_guard lock(mu_);
  return f_.StartingBlock;
}
uint64_t SyncState::CurrentBlock() const {
  std::lock_guard lock(mu_);
  return f_.CurrentBlock;
}
uint64_t SyncState::HighestBlock() const {
  std::lock_guard lock(mu_);
  return f_.HighestBlock;
}
bool SyncState::Syncing() const {
  std::lock_guard lock(mu_);
  return f_.Syncing;
}
void SyncState::SetCurrentBlock(uint64_t n) {
  std::lock_guard lock(mu_);
  f_.CurrentBlock = n;
}
bool SyncState::RaiseHighestBlock(uint64_t n) {
  std::lock_guard lock(mu_);
  // Comparing and storing under one lock keeps concurrent raises in order: with 10 and 12 arriving
  // together the result is 12 either way, and if 12 wins the lock, the call with 10 returns false.
  // An equal number also returns false.
  if (n <= f_.HighestBlock) return false;
  f_.HighestBlock = n;
  return true;
}
void SyncState::SetSyncing(bool syncing) {
  std::lock_guard lock(mu_);
  f_.Syncing = syncing;
}
void SyncState::Load(uint64_t current, uint64_t highest) {
  std::lock_guard lock(mu_);
  // Replaces the whole record at once. Loading 100 and 105 gives a starting and current block of
  // 100 and a highest of 105.
  f_ = Fields{
      .StartingBlock = current, .CurrentBlock = current, .HighestBlock = highest, .Syncing = false};
}

// The status can be dropped because Close reports success in every case and has already logged
// what went wrong.
KvService::~KvService() {
  (void)Close();
}

common::Status KvService::Init(const core::ParamT& p) {
  std::string statePath = storePath(p.DataDir, p.StateDBName);
  auto statedb = openStore(statePath, {kStateBucket});
  {
    // The handle must be in place, and this lock released, before the state is loaded:
    // LoadStateFromDB goes through read, which takes the same lock shared and would block or
    // misbehave if this thread still held it. The path is kept for reopen.
    std::unique_lock lock(mu_);
    statedb_ = std::move(statedb);
    statePath_ = std::move(statePath);
  }
  LoadStateFromDB();
  std::string blockPath = storePath(p.DataDir, p.BlockDBName);
  auto blockdb = openStore(
      blockPath, {kBlockBucket, kBlockIndexBucket, kTransactionBucket, kReceiptBucket});
  std::unique_ptr<tarsk::DB> tokendb;
  if (TokenEnabled) tokendb = openStore(storePath(p.DataDir, p.TokenDBName), {kTokenBucket});
  // The files are opened before the lock is taken, so operations on other threads wait only for
  // the pointer moves. Until then the block store is null and its operations fail with
  // ErrDatabaseNotOpen.
  std::unique_lock lock(mu_);
  blockdb_ = std::move(blockdb);
  blockPath_ = std::move(blockPath);
  tokendb_ = std::move(tokendb);
  return common::Ok();
}

common::Status KvService::Close() {
  std::unique_lock lock(mu_);
  // Set under the exclusive lock, so a write that fails around the same time sees it in reopen and
  // does not open the file again. Taking the lock also waits for running operations to end.
  closed_ = true;
  for (tarsk::DB* db : {statedb_.get(), blockdb_.get(), tokendb_.get()}) {
    if (db == nullptr) continue;
    if (auto closed = db->Close(); !closed) kronel::Error(closed.error());
  }
  return common::Ok();
}

common::Result<KvService::SyncingReply> KvService::Syncing() const {
  // One snapshot supplies both the flag and the three numbers, so the answer cannot say "syncing"
  // with numbers from a later moment.
  SyncState::Fields f = state_.Get();
  if (!f.Syncing) return SyncingReply{0, boost::json::value(false)};
  boost::json::object progress;
  progress["startingBlock"] = f.StartingBlock;
  progress["currentBlock"] = f.CurrentBlock;
  progress["highestBlock"] = f.HighestBlock;
  return SyncingReply{0, boost::json::value(std::move(progress))};
}

void KvService::LoadStateFromDB() {
  auto number = [&](std::string_view key) -> uint64_t {
    auto v = read(store::kState, kStateBucket, key);
    // The outer result carries a store error and the inner optional an absent key; both fall back
    // to 0, as in a new data directory.
    return v && *v ? parseDecimal(**v) : 0;
  };
  uint64_t current = number(kCurrentBlockKey);
  uint64_t highest = number(kHighestBlockKey);
  state_.Load(current, highest);
}

common::Status KvService::SaveStateToDB() {
  // Both numbers come from one snapshot and go out in one transaction, so the saved pair is one
  // that existed together in memory.
  SyncState::Fields f = state_.Get();
  std::string current = std::to_string(f.CurrentBlock);
  std::string highest = std::to_string(f.HighestBlock);
  return write(store::kState, {{kStateBucket, kCurrentBlockKey, current},
                               {kStateBucket, kHighestBlockKey, highest}});
}

common::Status KvService::InsertBlock(const boost::json::object& block, uint64_t number) {
  // A span over a single local record is enough, since the batch call finishes before returning.
  // It yields one status per ledger, so front() is valid here.
  BlockRecord one{&block, number};
  return InsertBlocks(std::span(&one, 1)).front();
}

std::vector<common::Status> KvService::InsertBlocks(std::span<const BlockRecord> blocks,
                                                    common::Status* written) {
  if (written != nullptr) *written = common::Ok();
  std::vector<common::Status> result(blocks.size(), common::Ok());
  struct encoded {
    std::string hash, index, text;
  };
  // The puts hold views into these strings. The vector therefore has its full size before any view
  // is taken, and its strings stay untouched until the write has finished.
  std::vector<encoded> texts(blocks.size());
  std::vector<put> puts;
  puts.reserve(2 * blocks.size());
  std::optional<uint64_t> last;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const boost::json::object& b = *blocks[i].block;
    // Each step runs only if the one before succeeded; otherwise the first error is carried along
    // to `fits`. The index key comes from the reply's own "ledger_index", while the record's
    // number is used only for CurrentBlock.
    auto hash = core::ToString(b, "ledger_hash");
    auto index = hash ? core::ToBigInt(b, "ledger_index") : std::unexpected(hash.error());
    auto text = index ? common::json::Marshal(b) : std::unexpected(index.error());
    common::Status fits = text ? storable(*hash, *text) : std::unexpected(text.error());
    // The hash is checked twice because it plays two parts: key of the ledger entry and value of
    // the index entry.
    if (fits) fits = storable(*index, *hash);
    if (!fits) {
      result[i] = std::move(fits);
      continue;
    }
    texts[i] = {std::move(*hash), std::move(*index), std::move(*text)};
    // This is the last accepted ledger in input order, not the largest number. For 7, 8, 9 where 9
    // fails its checks, CurrentBlock becomes 8.
    last = blocks[i].number;
  }
  // With no acceptable ledger, or an empty input, no store is touched, CurrentBlock stays as it
  // was and `written` keeps its success value.
  if (!last) return result;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!result[i]) continue;
    puts.push_back({kBlockBucket, texts[i].hash, texts[i].text});
    puts.push_back({kBlockIndexBucket, texts[i].index, texts[i].hash});
  }
  // The ledgers and their index entries commit together; the state follows in the other file.
  common::Status st = write(store::kBlock, puts);
  // CurrentBlock moves only after the commit, so a crash between the two files leaves the saved
  // number behind the stored ledgers, not ahead. If only the state save fails, the ledgers are
  // already stored and the number in memory has advanced; repeating the call puts the same entries
  // under the same keys.
  if (st) {
    state_.SetCurrentBlock(*last);
    st = SaveStateToDB();
  }
  if (!st) {
    // A ledger refused earlier keeps its own error, which repeating the write would not cure. The
    // others share the outcome of the writes.
    for (auto& r : result) {
      if (r) r = st;
    }
  }
  if (written != nullptr) *written = st;
  return result;
}

common::Status KvService::InsertTransaction(std::string_view hash, const boost::json::object& tx) {
  // No check with storable is needed here: this put is alone in its transaction, so a refusal by
  // the engine affects no other item.
  std::string text = TRY(common::json::Marshal(tx));
  return write(store::kBlock, {{kTransactionBucket, hash, text}});
}

common::Status KvService::InsertTransactionReceipt(std::string_view hash,
                                                   const boost::json::object& meta) {
  std::string text = TRY(common::json::Marshal(meta));
  return write(store::kBlock, {{kReceiptBucket, hash, text}});
}

std::vector<KvService::TxSaved> KvService::InsertTransactions(std::span<const TxRecord> records,
                                                             common::Status* written) {
  if (written != nullptr) *written = common::Ok();
  std::vector<TxSaved> result(records.size(), TxSaved{common::Ok(), common::Ok()});
  // Two slots per record, sized up front because the puts keep views into them. Record 3 uses slot
  // 6 for the transaction and slot 7 for its metadata.
  std::vector<std::string> texts(2 * records.size());
  std::vector<put> puts;
  puts.reserve(2 * records.size());
  auto add = [&](std::string_view bucket, std::string_view hash, const boost::json::object& value,
                 std::string& text) -> common::Status {
    text = TRY(common::json::Marshal(value));
    // The put is queued only after this check, so a refused value leaves nothing behind in the
    // batch.
    TRY(storable(hash, text));
    puts.push_back({bucket, hash, text});
    return common::Ok();
  };
  for (size_t i = 0; i < records.size(); ++i) {
    // The two halves are judged separately: metadata that cannot be encoded does not stop its
    // transaction from being stored, and the reverse holds too.
    result[i].tx = add(kTransactionBucket, records[i].hash, *records[i].tx, texts[2 * i]);
    result[i].receipt = add(kReceiptBucket, records[i].hash, *records[i].meta, texts[2 * i + 1]);
  }
  if (puts.empty()) return result;
  // A failed commit overrides only the halves that were queued; one that already has an error of
  // its own keeps it.
  if (common::Status st = write(store::kBlock, puts); !st) {
    for (auto& r : result) {
      if (r.tx) r.tx = st;
      if (r.receipt) r.receipt = st;
    }
    if (written != nullptr) *written = st;
  }
  return result;
}

common::Result<bool> KvService::FindHash(std::string_view hash) const {
  // Keeps a store failure apart from a plain "not there". The bool FindBlock overloads fold both
  // into false, so a caller that must act on absence needs this form.
  auto v = TRY(read(store::kBlock, kBlockBucket, hash));
  return v.has_value();
}

common::Result<bool> KvService::FindNumber(uint64_t number) const {
  auto v = TRY(read(store::kBlock, kBlockIndexBucket, std::to_string(number)));
  return v.has_value();
}

bool KvService::FindBlock(std::string_view hash) const {
  return FindHash(hash).value_or(false);
}

bool KvService::FindBlock(uint64_t number) const {
  return FindNumber(number).value_or(false);
}

common::Result<std::string> KvService::GetBlockHashByIndex(std::string_view number) const {
  // The text is used as the key byte for byte: "042" does not find a ledger indexed under "42".
  auto v = read(store::kBlock, kBlockIndexBucket, number);
  if (!v) {
    kronel::Error(v.error());
    return std::unexpected(v.error());
  }
  if (!*v) return common::Fail(ErrNoSuchBlock);
  return std::move(**v);
}

common::Result<boost::json::object> KvService::GetBlockByHash(std::string_view hash) const {
  auto v = read(store::kBlock, kBlockBucket, hash);
  if (!v) {
    kronel::Error(v.error());
    return std::unexpected(v.error());
  }
  if (!*v) return common::Fail(ErrNoSuchBlock);
  auto block = decodeObject(**v);
  if (!block) kronel::Error(block.error());
  return block;
}

common::Result<boost::json::object> KvService::GetBlockByIndex(std::string_view number) const {
  // The hash and the ledger are read in two separate transactions. That works because both entries
  // are committed together and ledgers are not deleted, so a hash found here has its ledger by the
  // time of the second read.
  std::string hash = TRY(GetBlockHashByIndex(number));
  return GetBlockByHash(hash);
}

common::Result<boost::json::object> KvService::GetCurrentBlock() const {
  // Before any ledger has been saved the number is 0, so this normally ends in ErrNoSuchBlock.
  return GetBlockByIndex(std::to_string(state_.CurrentBlock()));
}

common::Result<boost::json::object> KvService::GetTransactionByHash(std::string_view hash) const {
  auto v = read(store::kBlock, kTransactionBucket, hash);
  if (!v) {
    kronel::Error(v.error());
    return std::unexpected(v.error());
  }
  if (!*v) {
    common::Error missing =
        ErrNoSuchTransaction.WithMessage(common::Sprintf("no such transaction: %s", hash));
    kronel::Error(missing);
    return common::Fail(missing);
  }
  auto tx = decodeObject(**v);
  if (!tx) kronel::Error(tx.error());
  return tx;
}

common::Result<boost::json::object> KvService::GetTransactionReceiptByHash(
    std::string_view hash) const {
  auto v = read(store::kBlock, kReceiptBucket, hash);
  if (!v) {
    kronel::Error(v.error());
    return std::unexpected(v.error());
  }
  if (!*v) {
    common::Error missing = ErrNoSuchTransactionReceipt.WithMessage(
        common::Sprintf("no such transaction receipt: %s", hash));
    kronel::Warningln(missing);
    return common::Fail(missing);
  }
  return decodeObject(**v);
}

common::Status KvService::SaveDataInfo(std::string_view txHash, std::string_view hash,
                                       std::string_view address, std::string_view invoiceID,
                                       bool hasTokenContent) {
  std::shared_lock lock(mu_);
  // Logs a store or decoding error and hands it back; the transaction, if any, rolls back as it
  // leaves scope.
  auto logged = [](const common::Error& err) {
    kronel::Error(err);
    return common::Fail(err);
  };
  if (tokendb_ == nullptr) return logged(tarsk::ErrDatabaseNotOpen);
  // One write transaction spans the lookup of the old record and the put, so no other writer can
  // change the kept invoice id in between. That is why this does not go through read and write.
  auto tx = tokendb_->Begin(true);
  if (!tx) return logged(tx.error());
  tarsk::Bucket* bucket = (*tx)->Bucket(kTokenBucket);
  if (bucket == nullptr) return logged(tarsk::ErrBucketNotFound);

  DataInfo info;
  info.set_txhash(std::string(txHash));
  if (hasTokenContent) {
    info.set_invoiceid(std::string(invoiceID));
  } else {
    auto stored = bucket->Get(hash);
    if (!stored) return common::Fail(common::Sprintf("no such token %s", hash));
    DataInfo old;
    // The old record is decoded into its own message and the invoice id copied from it, so nothing
    // later depends on the engine's bytes once Put changes the bucket.
    if (!old.ParseFromArray(stored->data(), int(stored->size()))) {
      return logged(common::Error("token: stored DataInfo does not decode"));
    }
    info.set_invoiceid(old.invoiceid());
  }
  info.set_datahash(std::string(hash));
  info.set_owner(std::string(address));

  std::string encoded;
  if (!info.SerializeToString(&encoded)) {
    return logged(common::Error("token: DataInfo does not encode"));
  }
  if (auto put = bucket->Put(hash, encoded); !put) return logged(put.error());
  if (auto committed = (*tx)->Commit(); !committed) return logged(committed.error());
  return common::Ok();
}

common::Result<std::unique_ptr<DataInfo>> KvService::GetDataInfo(std::string_view hash) const {
  std::shared_lock lock(mu_);
  if (tokendb_ == nullptr) return common::Fail(tarsk::ErrDatabaseNotOpen);
  auto tx = TRY(tokendb_->Begin(false));
  // Stays null when the record or the bucket is absent; callers must check for null before using a
  // successful result.
  std::unique_ptr<DataInfo> info;
  if (tarsk::Bucket* bucket = tx->Bucket(kTokenBucket)) {
    // The stored bytes live only as long as the transaction: decode before it ends.
    if (auto stored = bucket->Get(hash)) {
      info = std::make_unique<DataInfo>();
      if (!info->ParseFromArray(stored->data(), int(stored->size()))) {
        common::Error err("token: stored DataInfo does not decode");
        kronel::Error(err);
        return common::Fail(err);
      }
    }
  }
  (void)tx->Rollback();
  return info;
}

common::Result<std::string> KvService::FindOwner(std::string_view hash) const {
  auto info = TRY(GetDataInfo(hash));
  if (info == nullptr) return std::string();
  return info->owner();
}

common::Result<std::optional<std::string>> KvService::read(store s, std::string_view bucket,
                                                           std::string_view key) const {
  // Held until the function returns, so neither Close nor reopen can take the store away while the
  // transaction is open.
  std::shared_lock lock(mu_);
  tarsk::DB* db = s == store::kState ? statedb_.get() : blockdb_.get();
  // Null before Init, and also after a reopen that failed. Reads only report this; it is the next
  // write that tries to open the file again.
  if (db == nullptr) return common::Fail(tarsk::ErrDatabaseNotOpen);
  auto tx = TRY(db->Begin(false));
  std::optional<std::string> value;
  if (tarsk::Bucket* b = tx->Bucket(bucket)) {
    // The engine's bytes live only as long as the transaction: copy them out first.
    if (auto bytes = b->Get(key)) {
      value.emplace(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
  }
  // The engine meets a damaged page as an empty one: what it then did not find is no answer.
  std::optional<common::Error> damage = tx->Damage();
  (void)tx->Rollback();
  if (damage) return common::Fail(*damage);
  return value;
}

common::Status KvService::write(store s, std::span<const put> puts) {
  tarsk::DB* db = nullptr;
  // The lambda limits the shared lock to the transaction. It must be released before reopen takes
  // the same lock exclusively, or this thread would wait for itself.
  common::Status st = [&]() -> common::Status {
    std::shared_lock lock(mu_);
    db = s == store::kState ? statedb_.get() : blockdb_.get();
    if (db == nullptr) return common::Fail(tarsk::ErrDatabaseNotOpen);
    return db->Update([&](tarsk::Tx& tx) -> common::Status {
      for (const put& p : puts) {
        tarsk::Bucket* b = tx.Bucket(p.bucket);
        if (b == nullptr) return common::Fail(tarsk::ErrBucketNotFound);
        // The first refused put ends the batch with its error, which is why the batch inserts
        // check their items beforehand.
        TRY(b->Put(p.key, p.value));
      }
      return common::Ok();
    });
  }();
  // A commit whose meta write failed leaves the store refusing every later write until it is
  // opened again; without that the savers, which try again until the store takes their items,
  // would be refused for good, also once the disk works again.
  if (!st && (db == nullptr || st.error().Is(tarsk::ErrFailed))) reopen(s, db);
  // The original error is returned even when the store was reopened successfully: these puts are
  // not repeated here, so the caller has to make the call again.
  return st;
}

// The open reads whichever meta page is whole: the state before the failed commit, or the one
// after it when its meta reached the disk after all. Either holds every commit reported done.
void KvService::reopen(store s, const tarsk::DB* failed) {
  std::unique_lock lock(mu_);
  std::unique_ptr<tarsk::DB>& db = s == store::kState ? statedb_ : blockdb_;
  const std::string& path = s == store::kState ? statePath_ : blockPath_;
  // Between the failed write and this lock another thread may have acted. If two writers fail on
  // the same handle, the first replaces it and the second finds a different pointer and leaves the
  // new store alone. An empty path means Init has not set this store up yet.
  if (closed_ || path.empty() || db.get() != failed) return;
  if (db != nullptr) {
    if (auto closed = db->Close(); !closed) kronel::Error(closed.error());
    // Cleared before the open so that a failed open leaves null. The next write then passes null
    // as `failed`, which matches, and the open is tried again.
    db.reset();
  }
  auto opened = tarsk::DB::Open(path, kFileMode);
  if (!opened) {
    kronel::Error(opened.error());
    return;
  }
  db = std::move(*opened);
}

}  // namespace syncnode::kv
