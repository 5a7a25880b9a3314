// Damaged tarsk store files: the check of a file's bytes, and the store opened on them, read,
// checked and written. The first input byte says which meta records get a fresh checksum (bits 0
// and 1: damage behind a valid checksum is what the engine must survive) and whether a write
// transaction runs (bit 2); the rest is the file.
// Properties: nothing reads outside the file or its mapping, and every walk ends (the engine's
// time-out); errors are reported, never a crash; a write reported committed is read back.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"
#include "tarsk/check.h"
#include "tarsk/db.h"
#include "tarsk/tx.h"

namespace {

using common::Bytes;

// One directory per process, removed at exit.
const std::string& storePath() {
  static std::string dir;
  static const std::string path = [] {
    char name[] = "/tmp/fuzz-tarsk-XXXXXX";
    if (mkdtemp(name) == nullptr) fuzz::Fail("no temporary directory");
    dir = name;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return dir + "/store.db";
  }();
  return path;
}

Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (int shape = 0; shape < 3; shape++) {
    std::filesystem::remove(storePath());
    auto db = tarsk::DB::Open(storePath(), 0600);
    if (!db) fuzz::Fail("seed store: %s", db.error().Message().c_str());
    (void)(*db)->Update([&](tarsk::Tx& tx) -> common::Status {
      auto a = TRY(tx.CreateBucket("a"));
      TRY(a->Put("k", "v"));
      if (shape >= 1) {
        auto nested = TRY(a->CreateBucket("nested"));
        for (int i = 0; i < 40 * shape; i++) {
          TRY(nested->Put("key" + std::to_string(i), std::string(50, char('a' + i % 26))));
        }
      }
      return common::Ok();
    });
    if (shape == 2) {
      (void)(*db)->Update([](tarsk::Tx& tx) { return tx.DeleteBucket("a"); });
    }
    db->reset();
    Bytes seed{0x03};
    Bytes file = readAll(storePath());
    seed.insert(seed.end(), file.begin(), file.end());
    seeds.push_back(seed);
  }
  // A store whose metas hold the largest txids, with a write: its next commit has no txid to
  // take, and one reported done must still be read back.
  Bytes last = seeds.front();
  for (size_t at : {size_t(1), size_t(1 + 4096)}) {
    tarsk::Meta m = tarsk::Meta::Decode(last.data() + at + tarsk::kPageHeaderSize);
    m.txid = ~tarsk::txid(0) - (m.txid % 2 == 0 ? 1 : 0);
    m.Encode(last.data() + at + tarsk::kPageHeaderSize);
  }
  last[0] = 0x07;
  seeds.push_back(last);
  return seeds;
}

void refreshChecksum(Bytes& file, size_t at) {
  if (file.size() < at + tarsk::kMetaSize) return;
  tarsk::Meta m = tarsk::Meta::Decode(file.data() + at);
  m.checksum = m.Sum64();
  m.Encode(file.data() + at);
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  uint8_t mode = in[0];
  Bytes file(in.begin() + 1, in.end());
  if (mode & 1) refreshChecksum(file, tarsk::kPageHeaderSize);
  if (mode & 2) refreshChecksum(file, 4096 + tarsk::kPageHeaderSize);
  (void)tarsk::CheckFileImage(file, [](common::Error) {});

  std::ofstream(storePath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  tarsk::Options options;
  options.ReadOnly = (mode & 4) == 0;
  auto db = tarsk::DB::Open(storePath(), 0600, &options);
  if (!db) return;
  if (auto tx = (*db)->Begin(false)) {
    (void)(*tx)->TestOnlyCheck();
    (void)(*tx)->ForEach([](common::ByteView, tarsk::Bucket* b) {
      // A damaged root can hold a plain value, which comes with no bucket.
      if (b == nullptr) return common::Ok();
      return b->ForEach(
          [](common::ByteView, std::optional<common::ByteView>) { return common::Ok(); });
    });
    for (int64_t id = 0; id < 8; id++) (void)(*tx)->Page(id);
    (void)(*tx)->Rollback();
  }
  if (mode & 4) {
    auto done = (*db)->Update([](tarsk::Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("a"));
      TRY(b->Put("fuzz", "value"));
      return b->Delete("k");
    });
    // A commit reported done is what the next reader sees, damaged file or not.
    if (done) {
      auto tx = (*db)->Begin(false);
      FUZZ_CHECK(tx.has_value(), "no reader after a commit: %s", tx.error().Message().c_str());
      tarsk::Bucket* a = (*tx)->Bucket("a");
      FUZZ_CHECK(a != nullptr, "committed bucket missing");
      auto v = a->Get("fuzz");
      FUZZ_CHECK(v && common::AsText(*v) == "value", "committed value missing");
      FUZZ_CHECK(!a->Get("k"), "deleted value still there");
    }
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 65536);
