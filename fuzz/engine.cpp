// A small coverage-guided mutation fuzzer. The code under test is built with
// -fsanitize-coverage=trace-pc (TAVRIN_FUZZ=ON), which calls __sanitizer_cov_trace_pc on every
// basic block; the engine folds consecutive block addresses into an edge map and keeps any input
// that lights an edge, or a hit-count bucket of an edge, that no earlier input did. Without the
// instrumentation the map stays empty and the loop is a plain random mutator over the corpus.
//
//   fuzz_NAME [-runs=N] [-seconds=N] [-seed=N] [-max_len=N] [-timeout=N] [-max_alloc_mb=N]
//             [-out=DIR] [-artifacts=DIR] [-write_seeds=DIR] [-dict=FILE] [DIR|FILE ...]
//
// Directories are corpora read at start (new inputs go to -out, when given); files are inputs run
// once each, to reproduce a finding. A finding (sanitizer report, failed check, time-out, huge
// allocation, uncaught exception) saves the input as crash-<hash> in -artifacts (default: the
// current directory) and ends the process with a non-zero status.
//
// A dictionary (-dict) holds one token a line, taken as it stands (blank lines and lines that
// start with '#' aside); the mutator then also inserts tokens and writes them over the input, so a
// grammar's keywords and operators turn up whole instead of byte by byte.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "chain/crypto/base58.h"
#include "fuzz/fuzz.h"

namespace fs = std::filesystem;

// The sanitizer runtime's hooks; absent (null) in a build without sanitizers.
extern "C" {
__attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*onMalloc)(const volatile void*, size_t), void (*onFree)(const volatile void*));

// The undefined-behaviour checker links a runtime of its own beside the address checker's, and
// the death callback above is the address checker's only: a report of undefined behaviour ended
// the process without saving its input or showing where it happened. Aborting instead reaches
// the SIGABRT handler, which saves the input. UBSAN_OPTIONS still overrides these.
const char* __ubsan_default_options() {
  return "print_stacktrace=1:abort_on_error=1";
}
}

namespace {

constexpr size_t kMapSize = size_t{1} << 16;

// Written by the coverage callback; read and cleared by the loop between runs.
uint8_t gEdges[kMapSize];
uintptr_t gPrevBlock = 0;
// Read by the allocation hook on every thread a driver starts, and by signal handlers, so it is
// read and written atomically, through the compiler's builtins: a std::atomic's member functions
// would be coverage-instrumented, and the coverage callback that reads it would recurse.
int gTracing = 0;

// The input being run, for the handlers that save it when the process is about to end.
const uint8_t* gCurData = nullptr;
size_t gCurSize = 0;
char gArtifactDir[4096] = ".";
size_t gMaxAllocBytes = size_t{1024} << 20;
volatile sig_atomic_t gSaved = 0;

// FNV-1a, for artifact names and the block hash of the edge map.
uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void writeAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= size_t(w);
  }
}

void say(const char* text) {
  writeAll(2, text, strlen(text));
}

// Async-signal-safe: only open, write and close; no allocation.
void saveCurrentInput() {
  if (gSaved || gCurData == nullptr) return;
  gSaved = 1;
  char path[4200];
  uint64_t h = fnv(gCurData, gCurSize);
  static const char kHex[] = "0123456789abcdef";
  char name[23] = "crash-";
  for (int i = 0; i < 16; i++) name[6 + i] = kHex[(h >> (60 - 4 * i)) & 15];
  name[22] = 0;
  size_t dirLen = strlen(gArtifactDir);
  memcpy(path, gArtifactDir, dirLen);
  path[dirLen] = '/';
  memcpy(path + dirLen + 1, name, sizeof name);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  writeAll(fd, gCurData, gCurSize);
  close(fd);
  say("fuzz: input saved to ");
  say(path);
  say("\n");
}

void onDeath() {
  saveCurrentInput();
}

void onSignal(int sig) {
  if (sig == SIGALRM) say("fuzz: time-out: one input ran past -timeout\n");
  saveCurrentInput();
  signal(SIGABRT, SIG_DFL);
  if (sig == SIGALRM) abort();
  signal(sig, SIG_DFL);
  raise(sig);
}

void onTerminate() {
  say("fuzz: uncaught exception\n");
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      say(ex.what());
      say("\n");
    } catch (...) {
    }
  }
  saveCurrentInput();
  abort();
}

void onMalloc(const volatile void*, size_t size) {
  if (!__atomic_load_n(&gTracing, __ATOMIC_RELAXED) || size <= gMaxAllocBytes) return;
  __atomic_store_n(&gTracing, 0, __ATOMIC_RELAXED);
  char line[128];
  snprintf(line, sizeof line, "fuzz: allocation of %zu bytes exceeds -max_alloc_mb\n", size);
  say(line);
  saveCurrentInput();
  abort();
}

void onFree(const volatile void*) {}

void installHandlers() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(onDeath);
  if (__sanitizer_install_malloc_and_free_hooks) {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  }
  std::set_terminate(onTerminate);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGALRM, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
#ifndef __SANITIZE_ADDRESS__
  // Under AddressSanitizer its own handlers report these and then call onDeath.
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGFPE, &sa, nullptr);
#endif
}

// AFL's hit-count buckets: a change of bucket counts as new behaviour, a change within one not.
uint8_t bucket(uint8_t n) {
  if (n == 0) return 0;
  if (n == 1) return 1;
  if (n == 2) return 2;
  if (n == 3) return 4;
  if (n < 8) return 8;
  if (n < 16) return 16;
  if (n < 32) return 32;
  if (n < 128) return 64;
  return 128;
}

struct Options {
  uint64_t runs = 0;  // 0: no limit
  double seconds = 0;
  uint64_t seed = 0;
  size_t maxLen = 0;
  unsigned timeout = 10;
  size_t maxAllocMb = 1024;
  std::string out;
  std::string artifacts = ".";
  std::string writeSeeds;
  std::string dict;
  std::vector<std::string> paths;
};

bool flagValue(const char* arg, const char* name, std::string& value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  value = arg + n + 1;
  return true;
}

// A flag's value is a whole decimal number (a fraction too for -seconds). Anything else ends the
// run as a usage error: read as far as it goes ("4m" as 4, "-1" as 2^64 - 1) or thrown out of
// main, it would run the wrong length or be reported as a finding.
template <typename T>
T numberValue(const char* flag, const std::string& v) {
  T n{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !(n >= T{})) {
    fprintf(stderr, "fuzz: bad value for %s: \"%s\"\n", flag, v.c_str());
    exit(2);
  }
  return n;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string v;
    const char* a = argv[i];
    if (flagValue(a, "-runs", v)) {
      o.runs = numberValue<uint64_t>("-runs", v);
    } else if (flagValue(a, "-seconds", v)) {
      o.seconds = numberValue<double>("-seconds", v);
    } else if (flagValue(a, "-seed", v)) {
      o.seed = numberValue<uint64_t>("-seed", v);
    } else if (flagValue(a, "-max_len", v)) {
      o.maxLen = numberValue<size_t>("-max_len", v);
    } else if (flagValue(a, "-timeout", v)) {
      o.timeout = numberValue<unsigned>("-timeout", v);
    } else if (flagValue(a, "-max_alloc_mb", v)) {
      o.maxAllocMb = numberValue<size_t>("-max_alloc_mb", v);
    } else if (flagValue(a, "-out", v)) {
      o.out = v;
    } else if (flagValue(a, "-artifacts", v)) {
      o.artifacts = v;
    } else if (flagValue(a, "-write_seeds", v)) {
      o.writeSeeds = v;
    } else if (flagValue(a, "-dict", v)) {
      o.dict = v;
    } else if (a[0] == '-') {
      fprintf(stderr, "fuzz: unknown flag %s\n", a);
      exit(2);
    } else {
      o.paths.push_back(a);
    }
  }
  return o;
}

common::Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return common::Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<common::Bytes> readDict(const std::string& path) {
  std::vector<common::Bytes> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "fuzz: cannot read dictionary %s\n", path.c_str());
    exit(2);
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    out.emplace_back(line.begin(), line.end());
  }
  return out;
}

void writeFile(const fs::path& dir, const common::Bytes& data) {
  char name[17];
  snprintf(name, sizeof name, "%016" PRIx64, fnv(data.data(), data.size()));
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

class Fuzzer {
 public:
  explicit Fuzzer(const Options& o) : opt_(o), rng_(o.seed ? o.seed : std::random_device{}()) {
    maxLen_ = o.maxLen ? o.maxLen : fuzz::kDriver.maxLen ? fuzz::kDriver.maxLen : 4096;
    if (!o.dict.empty()) dict_ = readDict(o.dict);
  }

  // Runs one input under the coverage map; true when it showed new behaviour.
  bool run(const common::Bytes& data) {
    // A copy of exactly the input's size, so AddressSanitizer sees a read past its end.
    common::Bytes exact(data.begin(), data.end());
    memset(gEdges, 0, sizeof gEdges);
    gPrevBlock = 0;
    gCurData = exact.data();
    gCurSize = exact.size();
    alarm(opt_.timeout);
    __atomic_store_n(&gTracing, 1, __ATOMIC_RELAXED);
    fuzz::kDriver.run(fuzz::Input(exact.data(), exact.size()));
    __atomic_store_n(&gTracing, 0, __ATOMIC_RELAXED);
    alarm(0);
    gCurData = nullptr;
    runs_++;
    return absorb();
  }

  void addToCorpus(common::Bytes data, bool save) {
    if (save && !opt_.out.empty()) writeFile(opt_.out, data);
    corpus_.push_back(std::move(data));
  }

  // Every input given at start stays in the corpus, new behaviour or not: without the coverage
  // instrumentation they are all the mutator has.
  void loadAndReplay(const std::vector<common::Bytes>& inputs) {
    for (const auto& in : inputs) {
      common::Bytes cut(in.begin(), in.begin() + std::min(in.size(), maxLen_));
      run(cut);
      addToCorpus(std::move(cut), false);
    }
  }

  void loop() {
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    if (corpus_.empty()) corpus_.push_back({});
    while (!done(start)) {
      common::Bytes next = corpus_[pick(corpus_.size())];
      int depth = 1 + int(pick(4));
      for (int i = 0; i < depth; i++) mutate(next);
      if (run(next)) addToCorpus(std::move(next), true);
      auto now = std::chrono::steady_clock::now();
      if (now - last > std::chrono::seconds(30)) {
        last = now;
        report("progress", start);
      }
    }
    report("done", start);
  }

  void report(const char* what, std::chrono::steady_clock::time_point start) const {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "fuzz: %s: %" PRIu64 " inputs, corpus %zu, edges %zu, %.0f s, %.0f/s\n", what,
            runs_, corpus_.size(), edges_, secs, secs > 0 ? double(runs_) / secs : 0.0);
  }

 private:
  bool done(std::chrono::steady_clock::time_point start) const {
    if (opt_.runs && runs_ >= opt_.runs) return true;
    if (opt_.seconds > 0) {
      return std::chrono::steady_clock::now() - start > std::chrono::duration<double>(opt_.seconds);
    }
    return false;
  }

  bool absorb() {
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; i++) {
      if (gEdges[i] == 0) continue;
      uint8_t b = bucket(gEdges[i]);
      if ((seen_[i] & b) == 0) {
        if (seen_[i] == 0) edges_++;
        seen_[i] |= b;
        fresh = true;
      }
    }
    return fresh;
  }

  size_t pick(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void mutate(common::Bytes& d) {
    static const uint8_t kInteresting[] = {0,   1,   2,   0x7f, 0x80, 0xff, 0xfe, 0x10, 0x20, 0x40,
                                           '0', '/', '.', '-',  ' ',  '"',  '[',  ']',  '=',  '\n'};
    // Without a dictionary the draws stay those of earlier runs, so a seed repeats its inputs.
    switch (pick(dict_.empty() ? 11 : 13)) {
      case 0:  // flip a bit
        if (!d.empty()) d[pick(d.size())] ^= uint8_t(1u << pick(8));
        break;
      case 1:  // a random byte
        if (!d.empty()) d[pick(d.size())] = uint8_t(pick(256));
        break;
      case 2:  // an interesting byte
        if (!d.empty()) d[pick(d.size())] = kInteresting[pick(sizeof kInteresting)];
        break;
      case 3: {  // insert random bytes
        size_t n = 1 + pick(8);
        size_t at = pick(d.size() + 1);
        for (size_t i = 0; i < n; i++) d.insert(d.begin() + ptrdiff_t(at), uint8_t(pick(256)));
        break;
      }
      case 4: {  // erase a range
        if (d.empty()) break;
        size_t at = pick(d.size());
        size_t n = 1 + pick(std::min<size_t>(d.size() - at, 16));
        d.erase(d.begin() + ptrdiff_t(at), d.begin() + ptrdiff_t(at + n));
        break;
      }
      case 5: {  // copy a chunk within the input
        if (d.size() < 2) break;
        size_t from = pick(d.size());
        size_t n = 1 + pick(std::min<size_t>(d.size() - from, 32));
        common::Bytes chunk(d.begin() + ptrdiff_t(from), d.begin() + ptrdiff_t(from + n));
        size_t at = pick(d.size() + 1);
        d.insert(d.begin() + ptrdiff_t(at), chunk.begin(), chunk.end());
        break;
      }
      case 6: {  // repeat a chunk many times: depth and length limits
        if (d.empty()) break;
        size_t from = pick(d.size());
        size_t n = 1 + pick(std::min<size_t>(d.size() - from, 8));
        common::Bytes chunk(d.begin() + ptrdiff_t(from), d.begin() + ptrdiff_t(from + n));
        size_t times = 1 + pick(size_t{1} << (1 + pick(12)));
        for (size_t i = 0; i < times && d.size() + n <= maxLen_; i++) {
          d.insert(d.begin() + ptrdiff_t(from), chunk.begin(), chunk.end());
        }
        break;
      }
      case 7: {  // splice with another corpus entry
        const auto& other = corpus_[pick(corpus_.size())];
        if (other.empty()) break;
        size_t from = pick(other.size());
        size_t n = 1 + pick(other.size() - from);
        size_t at = pick(d.size() + 1);
        d.resize(at);
        d.insert(d.end(), other.begin() + ptrdiff_t(from), other.begin() + ptrdiff_t(from + n));
        break;
      }
      case 8: {  // add to a big-endian word of 1, 2, 4 or 8 bytes
        size_t width = size_t{1} << pick(4);
        if (d.size() < width) break;
        size_t at = pick(d.size() - width + 1);
        uint64_t v = 0;
        for (size_t i = 0; i < width; i++) v = (v << 8) | d[at + i];
        v += uint64_t(int64_t(pick(71)) - 35);
        for (size_t i = width; i-- > 0; v >>= 8) d[at + i] = uint8_t(v);
        break;
      }
      case 9: {  // an extreme big-endian word
        size_t width = size_t{1} << pick(4);
        if (d.size() < width) break;
        size_t at = pick(d.size() - width + 1);
        static const uint64_t kWords[] = {0, 1, ~0ull, 0x7fffffffffffffffull,
                                          0x8000000000000000ull};
        uint64_t v = kWords[pick(5)];
        for (size_t i = width; i-- > 0; v >>= 8) d[at + i] = uint8_t(v);
        break;
      }
      case 10:  // truncate
        if (!d.empty()) d.resize(pick(d.size()));
        break;
      case 11: {  // insert a dictionary token
        const auto& tok = dict_[pick(dict_.size())];
        d.insert(d.begin() + ptrdiff_t(pick(d.size() + 1)), tok.begin(), tok.end());
        break;
      }
      case 12: {  // a dictionary token over the bytes at a place
        const auto& tok = dict_[pick(dict_.size())];
        size_t at = pick(d.size() + 1);
        if (d.size() < at + tok.size()) d.resize(at + tok.size());
        std::copy(tok.begin(), tok.end(), d.begin() + ptrdiff_t(at));
        break;
      }
    }
    if (d.size() > maxLen_) d.resize(maxLen_);
  }

  const Options& opt_;
  std::mt19937_64 rng_;
  size_t maxLen_;
  std::vector<common::Bytes> corpus_;
  std::vector<common::Bytes> dict_;
  std::array<uint8_t, kMapSize> seen_{};
  size_t edges_ = 0;
  uint64_t runs_ = 0;
};

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  if (!__atomic_load_n(&gTracing, __ATOMIC_RELAXED)) return;
  uintptr_t block = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  block = (block ^ (block >> 16)) * 0x9E3779B1u;
  uintptr_t cur = (block >> 8) & (kMapSize - 1);
  gEdges[cur ^ gPrevBlock]++;
  gPrevBlock = cur >> 1;
}

namespace fuzz {

void Fail(const char* fmt, ...) {
  __atomic_store_n(&gTracing, 0, __ATOMIC_RELAXED);
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "fuzz: check failed: %s\n", text);
  saveCurrentInput();
  abort();
}

void CheckNoSecret(std::string_view text) {
  if (chain::crypto::LooksSecret(text)) {
    Fail("a secret-shaped text reached a message: %.*s", int(text.size()), text.data());
  }
}

const std::vector<std::string>& SampleSecrets() {
  static const std::vector<std::string> secrets = [] {
    std::vector<std::string> s;
    for (uint8_t fill : {0x01, 0x5a, 0xff}) {
      common::Bytes seed(16, fill);
      s.push_back(chain::crypto::NewFamilySeed(seed)->String());
    }
    return s;
  }();
  return secrets;
}

}  // namespace fuzz

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  if (!opt.writeSeeds.empty()) {
    fs::create_directories(opt.writeSeeds);
    auto seeds = fuzz::kDriver.seeds();
    for (const auto& s : seeds) writeFile(opt.writeSeeds, s);
    fprintf(stderr, "fuzz: wrote %zu seeds to %s\n", seeds.size(), opt.writeSeeds.c_str());
    return 0;
  }
  snprintf(gArtifactDir, sizeof gArtifactDir, "%s", opt.artifacts.c_str());
  gMaxAllocBytes = opt.maxAllocMb << 20;
  if (!opt.out.empty()) fs::create_directories(opt.out);
  installHandlers();

  Fuzzer fuzzer(opt);
  std::vector<common::Bytes> inputs;
  bool onlyFiles = !opt.paths.empty();
  for (const auto& p : opt.paths) {
    if (fs::is_directory(p)) {
      onlyFiles = false;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());  // the same order on every run
      for (const auto& f : files) inputs.push_back(readFile(f));
    } else if (fs::is_regular_file(p)) {
      inputs.push_back(readFile(p));
    } else {
      fprintf(stderr, "fuzz: no such corpus or input: %s\n", p.c_str());
      return 2;
    }
  }
  if (onlyFiles) {
    for (const auto& in : inputs) fuzzer.run(in);
    fprintf(stderr, "fuzz: ran %zu inputs\n", inputs.size());
    return 0;
  }
  if (inputs.empty()) inputs = fuzz::kDriver.seeds();
  fuzzer.loadAndReplay(inputs);
  fuzzer.loop();
  return 0;
}
