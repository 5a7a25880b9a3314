// Time texts by layout: formatTime and parseTime with the RFC 3339 layout
// "2006-01-02T15:04:05Z07:00", against the date library's format and parse of the same texts
// ("%FT%TZ" on UTC instants).
//
// Workloads "format" and "parse": 100,000 UTC instants between 1970 and 2100 (fixed seed), whole
// seconds. Both sides must write the same texts and read back the same instants.

#include <date/date.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/recorder.h"
#include "zb/builtin/functions.h"

namespace {

namespace vl = zb::value;
using std::chrono::seconds;

// Instants handled in one benchmark iteration, and therefore the factor in each SetItemsProcessed
// call.
constexpr int kTimes = 100'000;
constexpr const char* kLayout = "2006-01-02T15:04:05Z07:00";

const std::vector<int64_t>& instants() {
  static const std::vector<int64_t> data = [] {
    std::mt19937_64 rng(20261214);
    std::vector<int64_t> out;
    // 4102444800 is 2100-01-01T00:00:00Z in Unix seconds, so the last possible instant is
    // 2099-12-31T23:59:59Z. No value is negative, and every year has four digits.
    for (int n = 0; n < kTimes; ++n) out.push_back(static_cast<int64_t>(rng() % 4102444800));
    return out;
  }();
  return data;
}

// Sets only the seconds and leaves the other fields at their defaults; main's comparison with
// peerText shows whether the result prints as the same UTC text.
vl::Time utcAt(int64_t sec) {
  vl::Time t;
  t.sec = sec;
  return t;
}

// Keeps the order of instants(), which the parse loops rely on when they compare the result of
// texts[n] with instants()[n].
std::vector<std::string> ourTexts() {
  std::vector<std::string> out;
  for (int64_t s : instants()) out.push_back(zb::builtin::formatTime(utcAt(s), kLayout));
  return out;
}

std::string peerText(int64_t s) {
  // The time point counts whole seconds, so %T prints no fraction, and the Z is a literal
  // character of the format.
  return date::format("%FT%TZ", date::sys_seconds{seconds{s}});
}

// The text flag is set by main before the benchmarks start. The instant flag begins true and is
// cleared by either parse loop, so one mismatch from either library turns it to NO for good.
bool gTextsAgree = false, gInstantsAgree = true;

void BM_FormatOurs(benchmark::State& state) {
  for (auto _ : state) {
    for (int64_t s : instants()) {
      std::string text = zb::builtin::formatTime(utcAt(s), kLayout);
      benchmark::DoNotOptimize(text);
    }
  }
  // One iteration covers the whole set: 10 iterations count as 1,000,000 texts, which makes the
  // rate one per text and not per pass.
  state.SetItemsProcessed(state.iterations() * kTimes);
}

void BM_FormatPeer(benchmark::State& state) {
  for (auto _ : state) {
    for (int64_t s : instants()) {
      std::string text = peerText(s);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTimes);
}

void BM_ParseOurs(benchmark::State& state) {
  // Prepared outside the timed loop. Both parse benchmarks read the texts written by formatTime,
  // so their input is identical.
  std::vector<std::string> texts = ourTexts();
  for (auto _ : state) {
    for (size_t n = 0; n < texts.size(); ++n) {
      auto t = zb::builtin::parseTime(kLayout, texts[n]);
      // The empty result is tested first, because t->sec may only be read when parsing succeeded.
      // The comparison also uses the parsed value, so the work is not discarded.
      if (!t || t->sec != instants()[n]) gInstantsAgree = false;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTimes);
}

void BM_ParsePeer(benchmark::State& state) {
  std::vector<std::string> texts = ourTexts();
  for (auto _ : state) {
    for (size_t n = 0; n < texts.size(); ++n) {
      // A fresh stream for each text keeps the end-of-file or fail state of one parse from
      // reaching the next; its construction is part of the measured time.
      std::istringstream in(texts[n]);
      date::sys_seconds tp;
      in >> date::parse("%FT%TZ", tp);
      if (in.fail() || tp.time_since_epoch().count() != instants()[n]) gInstantsAgree = false;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTimes);
}

BENCHMARK(BM_FormatOurs)->Name("format/zb")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatPeer)->Name("format/date")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOurs)->Name("parse/zb")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePeer)->Name("parse/date")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ours = ourTexts();
  gTextsAgree = true;
  for (size_t n = 0; n < ours.size(); ++n) {
    // Runs once, before any timing, so the comparison does not weigh on the format rates.
    if (ours[n] != peerText(instants()[n])) gTextsAgree = false;
  }
  // The lambda captures nothing and reads the agreement flags as globals, so the instant result is
  // meaningful only once the parse loops have run.
  return bench::RunWithSummary(argc, argv, [](const bench::Recorder& rec) {
    std::printf("\nRFC 3339 texts of %d instants (texts agree: %s, instants read back: %s)\n",
                kTimes, gTextsAgree ? "yes" : "NO", gInstantsAgree ? "yes" : "NO");
    std::printf("%-8s %14s %14s %8s\n", "op", "zb/s", "date/s", "zb/date");
    for (const char* op : {"format", "parse"}) {
      double z = rec.PerSecond(std::string(op) + "/zb");
      double d = rec.PerSecond(std::string(op) + "/date");
      // A missing or zero peer rate prints a ratio of 0.000 instead of dividing by zero.
      std::printf("%-8s %14.0f %14.0f %8.3f\n", op, z, d, d > 0 ? z / d : 0.0);
    }
  });
}
