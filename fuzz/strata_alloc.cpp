// Damaged allocator files: the input is the file. The allocator is opened on it, verified, and
// asked for the first handles' contents; a damaged file then has its first handles grown and
// freed, and a file that verifies is changed and verified again.
// Properties: damage is reported, never a crash, a hang or a huge allocation; a file that
// verifies clean stays clean through an Alloc, a Realloc and a Free, and gives back what was
// stored.

#include "fuzz/fuzz.h"
#include "strata/allocator.h"
#include "strata/mem_filer.h"

namespace {

using common::Bytes;

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  for (bool compress : {false, true}) {
    strata::MemFiler f;
    strata::Options opts;
    auto a = strata::NewAllocator(&f, &opts).value();
    a->Compress = compress;
    std::vector<int64_t> hs;
    for (size_t n : {0, 14, 15, 300, 253, 5000, 40}) {
      hs.push_back(a->Alloc(Bytes(n, static_cast<uint8_t>(n % 3))).value());
    }
    (void)a->Free(hs[1]);
    (void)a->Free(hs[4]);
    (void)a->Realloc(hs[2], Bytes(700, 'x'));
    Bytes file(static_cast<size_t>(f.Size().value()));
    (void)f.ReadAt(file, 0);
    seeds.push_back(file);
  }
  return seeds;
}

common::Status verify(strata::Allocator& a) {
  strata::MemFiler bitmap;
  return a.Verify(
      bitmap, [](const common::Error&) { return false; }, nullptr);
}

void Run(fuzz::Input in) {
  strata::MemFiler f;
  (void)f.WriteAt(in, 0);
  strata::Options opts;
  auto a = strata::NewAllocator(&f, &opts);
  if (!a) return;
  const bool clean = verify(**a).has_value();
  common::Buffer buf;
  for (int64_t h = 1; h <= 32; h++) (void)(*a)->Get(buf, h);
  if (!clean) {
    // Growing contents move: relocation, freeing the old target, merging with neighbours.
    for (int64_t h = 1; h <= 8; h++) (void)(*a)->Realloc(h, Bytes(static_cast<size_t>(h) * 300, 2));
    for (int64_t h = 1; h <= 8; h++) (void)(*a)->Free(h);
    (void)(*a)->Alloc(Bytes(100, 1));
    (void)verify(**a);
    return;
  }
  (*a)->Compress = true;
  const Bytes content(3000, 'q'), grown(9000, 'r');
  auto h = (*a)->Alloc(content);
  FUZZ_CHECK(h.has_value(), "Alloc on a clean file: %s", h.error().Message().c_str());
  auto st = (*a)->Realloc(*h, grown);
  FUZZ_CHECK(st.has_value(), "Realloc on a clean file: %s", st.error().Message().c_str());
  auto got = (*a)->Get(buf, *h);
  FUZZ_CHECK(got.has_value() && Bytes(got->begin(), got->end()) == grown,
             "a stored content did not come back");
  st = verify(**a);
  FUZZ_CHECK(st.has_value(), "a clean file is damaged by Alloc and Realloc: %s",
             st.error().Message().c_str());
  st = (*a)->Free(*h);
  FUZZ_CHECK(st.has_value(), "Free on a clean file: %s", st.error().Message().c_str());
  st = verify(**a);
  FUZZ_CHECK(st.has_value(), "a clean file is damaged by Free: %s", st.error().Message().c_str());
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 70000);
