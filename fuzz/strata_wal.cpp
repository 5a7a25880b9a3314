// Write-ahead logs read at open: the input is the log file, beside a small database, opened once
// without a headroom and once with one. Properties: an open either fails and leaves the database
// as it was, or succeeds; a success that replays nothing leaves the database as it was, and after
// a replay or a discard the log is emptied (to nothing, or to the empty packet and zeros).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz/fuzz.h"
#include "strata/acid_filer.h"
#include "strata/mem_filer.h"
#include "strata/scalars.h"

namespace {

using common::Bytes;

// One log file per process, removed at exit; in memory where the machine has /dev/shm, since
// every recovery syncs the log.
const std::string& logPath() {
  static std::string dir;
  static const std::string path = [] {
    std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    name += "/fuzz-strata-wal-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) fuzz::Fail("no temporary directory");
    dir = name;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return dir + "/db.wal";
  }();
  return path;
}

template <strata::ScalarArg... Args>
Bytes packet(const Args&... items) {
  Bytes payload = strata::EncodeScalars(items...).value();
  const uint32_t l = static_cast<uint32_t>(payload.size());
  Bytes p = {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)};
  p.insert(p.end(), payload.begin(), payload.end());
  p.resize((p.size() + 15) / 16 * 16, 0);
  return p;
}

std::vector<Bytes> Seeds() {
  const Bytes header = packet(int64_t{0}, int64_t{0}, "");
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes page(4096);
  for (size_t i = 0; i < page.size(); i++) page[i] = uint8_t(i * 13);
  Bytes torn = cat({header, packet(int64_t{1}, page, int64_t{0})});
  torn.resize(1000);
  return {
      cat({header, packet(int64_t{1}, page, int64_t{4096}),
           packet(int64_t{1}, Bytes(30, 7), int64_t{0}), packet(int64_t{2}, int64_t{8192})}),
      cat({header, packet(int64_t{2}, int64_t{10})}),
      cat({packet(int64_t{3}), Bytes(48, 0)}),
      torn,
      // Written in place over an emptied log: an epoch followed by zeros, and an emptying cut
      // short over an older epoch.
      cat({header, packet(int64_t{1}, Bytes(30, 7), int64_t{16}), packet(int64_t{2}, int64_t{64}),
           Bytes(192, 0)}),
      cat({packet(int64_t{3}), Bytes(16, 0), packet(int64_t{1}, Bytes(30, 7), int64_t{16}),
           packet(int64_t{2}, int64_t{64})}),
      // A size no commit logs: refused before the write ahead of it lands.
      cat({header, packet(int64_t{1}, Bytes(30, 7), int64_t{16}), packet(int64_t{2}, int64_t{-1})}),
  };
}

Bytes dbBytes(strata::MemFiler& db) {
  Bytes b(static_cast<size_t>(db.Size().value()));
  (void)db.ReadAt(b, 0);
  return b;
}

void Run(fuzz::Input in) {
  const Bytes before(5000, 0xD0);
  for (int64_t headroom : {0, 256}) {
    strata::MemFiler db;
    (void)db.WriteAt(before, 0);
    auto wal = strata::OpenOSFile(logPath(), O_RDWR | O_CREAT | O_TRUNC);
    if (!wal) fuzz::Fail("log file: %s", wal.error().Message().c_str());
    if (!(*wal)->Write(in).ok()) fuzz::Fail("log file not written");
    (void)(*wal)->Seek(0, SEEK_SET);
    const strata::WALOption opts[] = {strata::MinWAL(headroom)};
    auto f = strata::NewACIDFiler(&db, wal->get(), opts);
    if (!f) {
      FUZZ_CHECK(dbBytes(db) == before, "a refused log changed the database");
      continue;
    }
    const strata::WALRecovery r = (*f)->Recovery();
    if (!r.replayed) FUZZ_CHECK(dbBytes(db) == before, "a log that replays nothing changed the db");
    if (r.replayed || r.discardedBytes > 0) {
      FUZZ_CHECK((*wal)->Stat().value().size == headroom, "the log was not emptied");
    }
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 20000);
