#pragma once
// PowerCutLog: what a set of files may hold after a power cut. Tests only.
//
// A test reports every change it makes to its files (writes, size changes, syncs), in the order
// it makes them, and asks for the files as a power cut before any one change may leave them. A
// sync of a file makes that file's changes so far durable and says nothing about the others.
// Changes not yet synced land in any order and in any part:
//   - each 512-byte sector changed since the file's last sync holds one of the contents it had
//     since then, the synced one included (a write across sectors lands sector by sector; with a
//     grain of 4096 the sectors of a 4096-byte page land together, as of one moment);
//   - the file's size is the synced one or any size it had since;
//   - bytes past the synced size that no landed content covers read as zeros.
//
//   PowerCutLog log;
//   int f = log.AddFile(bytesOnDisk);
//   log.Write(f, 0, page); log.Sync(f); log.Write(f, 4096, page);
//   std::mt19937_64 rng(seed);
//   auto files = log.Cut(log.Changes(), rng, 512);  // files[f]: the first page and maybe more

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace common::testing {

// A power-cut test runs with fixed seeds, so that a run is the same every time: seed and rounds
// are the test's own unless POWER_CUT_SEED or POWER_CUT_ROUNDS are set (a longer or another run,
// printed so that a failure can be replayed).
inline uint64_t PowerCutSeed(uint64_t seed) {
  if (const char* s = std::getenv("POWER_CUT_SEED"); s != nullptr && *s != 0) {
    seed = std::strtoull(s, nullptr, 0);
  }
  std::printf("power cut seed %llu (POWER_CUT_SEED replays it)\n",
              static_cast<unsigned long long>(seed));
  return seed;
}
inline int PowerCutRounds(int rounds) {
  if (const char* s = std::getenv("POWER_CUT_ROUNDS"); s != nullptr && *s != 0) {
    rounds = std::max(1, std::atoi(s));
  }
  return rounds;
}

class PowerCutLog {
 public:
  static constexpr uint64_t kSector = 512;

  // A file whose content on disk, synced, is `synced`; returns its number.
  int AddFile(Bytes synced) {
    starts_.push_back(std::move(synced));
    return int(starts_.size()) - 1;
  }
  void Write(int file, uint64_t off, ByteView b) {
    changes_.push_back({file, kWrite, off, Bytes(b.begin(), b.end())});
  }
  void Resize(int file, uint64_t size) { changes_.push_back({file, kResize, size, {}}); }
  void Sync(int file) { changes_.push_back({file, kSync, 0, {}}); }

  size_t Changes() const { return changes_.size(); }
  // The file change i was made to, and its kind.
  int FileOf(size_t i) const { return changes_[i].file; }
  bool IsSync(size_t i) const { return changes_[i].kind == kSync; }
  bool IsWrite(size_t i) const { return changes_[i].kind == kWrite; }
  // Whether file has writes not yet synced before change at.
  bool WrittenSinceSync(int file, size_t at) const {
    for (size_t i = std::min(at, changes_.size()); i-- > 0;) {
      if (changes_[i].file != file) continue;
      if (changes_[i].kind == kSync) return false;
      if (changes_[i].kind == kWrite) return true;
    }
    return false;
  }
  // The content every file has after the first `at` changes, as the operating system shows it.
  std::vector<Bytes> Cached(size_t at) const {
    std::vector<Bytes> out;
    for (const auto& f : replay(at)) out.push_back(f.cache);
    return out;
  }
  // Each file as a power cut just before change `at` may leave it (at == Changes(): after all of
  // them). grain is 512 or 4096.
  std::vector<Bytes> Cut(size_t at, std::mt19937_64& rng, uint64_t grain) const {
    std::vector<Bytes> out;
    // How eagerly this cut lands changes: from almost nothing to almost everything.
    const double landing = std::uniform_real_distribution<double>(0.05, 0.95)(rng);
    for (const auto& f : replay(at)) out.push_back(f.cut(rng, grain, landing));
    return out;
  }

 private:
  enum Kind { kWrite, kResize, kSync };
  struct Change {
    int file;
    Kind kind;
    uint64_t off;  // the size, for kResize
    Bytes bytes;
  };

  // One file since its last sync: every content of each sector changed since, and every size.
  struct File {
    struct Version {
      size_t at;  // the change after which the sector held bytes
      Bytes bytes;
    };
    Bytes synced;
    Bytes cache;
    std::map<uint64_t, std::vector<Version>> sectors;
    // Every size since the sync, the synced one first, with the change that set it.
    std::vector<std::pair<size_t, uint64_t>> sizes;

    void keep(uint64_t from, uint64_t to, size_t at) {  // sectors touched by [from, to)
      for (uint64_t s = from / kSector; s * kSector < to; s++) {
        Bytes b(kSector, 0);
        if (s * kSector < cache.size()) {
          uint64_t n = std::min<uint64_t>(kSector, cache.size() - s * kSector);
          std::copy_n(cache.begin() + ptrdiff_t(s * kSector), n, b.begin());
        }
        sectors[s].push_back({at, std::move(b)});
      }
    }
    void apply(const Change& c, size_t at) {
      switch (c.kind) {
        case kSync:
          synced = cache;
          sectors.clear();
          sizes = {{at, cache.size()}};
          return;
        case kResize:
          // What a shrink cuts off goes with the size: a cut that keeps the older size keeps
          // those bytes too.
          cache.resize(c.off, 0);
          break;
        case kWrite:
          if (c.bytes.empty()) return;
          if (cache.size() < c.off + c.bytes.size()) cache.resize(c.off + c.bytes.size(), 0);
          std::copy(c.bytes.begin(), c.bytes.end(), cache.begin() + ptrdiff_t(c.off));
          keep(c.off, c.off + c.bytes.size(), at);
          break;
      }
      if (cache.size() != sizes.back().second) sizes.push_back({at, cache.size()});
    }
    Bytes cut(std::mt19937_64& rng, uint64_t grain, double landing) const {
      // Half the cuts keep the latest size, which lets the most of what was written show.
      const size_t k = std::bernoulli_distribution(0.5)(rng)
                           ? sizes.size() - 1
                           : std::uniform_int_distribution<size_t>(0, sizes.size() - 1)(rng);
      const uint64_t size = sizes[k].second;
      // The smallest size on the way there, last set when: what lay past it was cut then.
      auto [cutAt, cutTo] = sizes[0];
      for (size_t i = 1; i <= k; i++) {
        if (sizes[i].second <= cutTo) std::tie(cutAt, cutTo) = sizes[i];
      }
      Bytes img(size, 0);
      std::copy_n(synced.begin(), std::min({size, cutTo, uint64_t(synced.size())}), img.begin());
      auto put = [&](uint64_t s, const Version& v) {
        for (uint64_t i = 0; i < kSector && s * kSector + i < size; i++) {
          const bool cut = v.at < cutAt && s * kSector + i >= cutTo;
          img[s * kSector + i] = cut ? 0 : v.bytes[i];
        }
      };
      std::bernoulli_distribution lands(landing);
      if (grain <= kSector) {
        for (const auto& [s, versions] : sectors) {
          if (!lands(rng)) continue;
          put(s, versions[std::uniform_int_distribution<size_t>(0, versions.size() - 1)(rng)]);
        }
        return img;
      }
      // A page lands as of one moment: the last change to it at or before then, sector by sector.
      const uint64_t per = grain / kSector;
      for (auto it = sectors.begin(); it != sectors.end();) {
        const uint64_t page = it->first / per;
        auto end = sectors.lower_bound((page + 1) * per);
        std::vector<size_t> moments;
        for (auto j = it; j != end; ++j)
          for (const auto& v : j->second) moments.push_back(v.at);
        if (lands(rng)) {
          size_t when = moments[std::uniform_int_distribution<size_t>(0, moments.size() - 1)(rng)];
          for (auto j = it; j != end; ++j) {
            const Version* last = nullptr;
            for (const auto& v : j->second)
              if (v.at <= when) last = &v;
            if (last != nullptr) put(j->first, *last);
          }
        }
        it = end;
      }
      return img;
    }
  };

  // Tests cut at rising points: each replay goes on from the last one when it can.
  const std::vector<File>& replay(size_t at) const {
    at = std::min(at, changes_.size());
    if (memo_.size() != starts_.size() || at < memoAt_) {
      memo_.clear();
      for (const auto& s : starts_) memo_.push_back({s, s, {}, {{0, s.size()}}});
      memoAt_ = 0;
    }
    for (; memoAt_ < at; memoAt_++) {
      memo_[size_t(changes_[memoAt_].file)].apply(changes_[memoAt_], memoAt_);
    }
    return memo_;
  }

  std::vector<Bytes> starts_;
  std::vector<Change> changes_;
  mutable std::vector<File> memo_;
  mutable size_t memoAt_ = 0;
};

}  // namespace common::testing
