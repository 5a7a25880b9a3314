#pragma once
// The interface between a fuzz driver and the engine (engine.cpp). A driver is one file that feeds
// one decoder of outside input, states the decoder's properties as checks, and gives the seeds
// that the project's own encoders make:
//
//   namespace {
//   std::vector<common::Bytes> Seeds() { ... encoders' output ... }
//   void Run(fuzz::Input in) { ... decode, FUZZ_CHECK properties ... }
//   }  // namespace
//   FUZZ_DRIVER(Run, Seeds);
//
// Every driver holds these properties for any input: no crash, no sanitizer report, no hang (a run
// past -timeout fails), no single allocation above -max_alloc_mb. A driver adds its own: a round
// trip that must be stable, an error that must not quote a secret (CheckNoSecret).
//
// Thread safety: the engine calls Run from one thread, one input at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace fuzz {

using Input = std::span<const uint8_t>;

struct Driver {
  void (*run)(Input);
  std::vector<common::Bytes> (*seeds)();
  size_t maxLen;  // inputs are cut to this length; 0 takes the engine's default
};

// Defined by FUZZ_DRIVER in the driver's file; the engine runs it.
extern const Driver kDriver;

// Ends the run as a finding: prints the text, saves the input beside the other findings and
// aborts.
[[noreturn]] void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Fails when the text holds something shaped like a secret seed: a run of seed-alphabet
// characters of a seed's length that starts with a seed's leading character, decoded or not.
void CheckNoSecret(std::string_view text);

// A few seed texts that tests and drivers may plant in inputs (each a valid secret seed).
const std::vector<std::string>& SampleSecrets();

}  // namespace fuzz

#define FUZZ_CHECK(cond, ...)    \
  do {                           \
    if (!(cond)) {               \
      ::fuzz::Fail(__VA_ARGS__); \
    }                            \
  } while (0)

#define FUZZ_DRIVER(run, seeds, ...)   \
  const ::fuzz::Driver fuzz::kDriver { \
    run, seeds, __VA_ARGS__ + 0        \
  }
