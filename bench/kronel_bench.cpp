// kronel against spdlog: the verbosity gate off, the gate with a pattern list after the first call
// at a site, and INFO lines per second to log files. spdlog writes the same lines to a basic file
// sink in the same run; the ratio is printed after the Google Benchmark table.
//
// Our INFO line goes to two files (INFO's and DEBUG's, as every INFO line does); spdlog writes one.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "common/flags.h"
#include "kronel/kronel.h"

namespace {

std::filesystem::path benchDir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kronel_bench." + std::to_string(getpid()));
  return dir;
}

void setFlag(const char* name, const std::string& value) {
  if (auto set = common::CommandLine().Set(name, value); !set) {
    std::fprintf(stderr, "kronel_bench: %s\n", set.error().Message().c_str());
    std::exit(1);
  }
}

std::shared_ptr<spdlog::logger> peerLogger() {
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (benchDir() / "spdlog.log").string(), true);
    auto l = std::make_shared<spdlog::logger>("peer", sink);
    l->set_level(spdlog::level::info);
    // The same header as ours. The process id goes in as literal text: spdlog's own pid field
    // asks the kernel on every line, which would not be a fair comparison.
    char pid[16];
    std::snprintf(pid, sizeof pid, "%7d", static_cast<int>(getpid()));
    l->set_pattern(std::string("%L%m%d %H:%M:%S.%f ") + pid + " %s:%#] %v");
    return l;
  }();
  return logger;
}

void BM_VOff_kronel(benchmark::State& state) {
  setFlag("log_vmodule", "");
  setFlag("log_level", "0");
  for (auto _ : state) benchmark::DoNotOptimize(static_cast<bool>(kronel::V(1)));
}

void BM_VOff_spdlog(benchmark::State& state) {
  auto logger = peerLogger();
  for (auto _ : state) benchmark::DoNotOptimize(logger->should_log(spdlog::level::debug));
}

void BM_VModule_kronel(benchmark::State& state) {
  setFlag("log_level", "0");
  setFlag("log_vmodule", "sync=3,node*=2,kronel_bench=1");
  for (auto _ : state) benchmark::DoNotOptimize(static_cast<bool>(kronel::V(2)));
  setFlag("log_vmodule", "");
}

// spdlog has no per-file levels; its level test is what a user would put in their place.
void BM_VModule_spdlog(benchmark::State& state) {
  auto logger = peerLogger();
  for (auto _ : state) benchmark::DoNotOptimize(logger->should_log(spdlog::level::debug));
}

void BM_InfoFile_kronel(benchmark::State& state) {
  int64_t seq = 0;
  for (auto _ : state) kronel::Infof("ledger %d saved with %d transactions", ++seq, 42);
  kronel::Flush();
  state.SetItemsProcessed(state.iterations());
}

void BM_InfoFile_spdlog(benchmark::State& state) {
  auto logger = peerLogger();
  int64_t seq = 0;
  for (auto _ : state) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info,
                "ledger {} saved with {} transactions", ++seq, 42);
  }
  logger->flush();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VOff_kronel);
BENCHMARK(BM_VOff_spdlog);
BENCHMARK(BM_VModule_kronel);
BENCHMARK(BM_VModule_spdlog);
BENCHMARK(BM_InfoFile_kronel);
BENCHMARK(BM_InfoFile_spdlog);

// Keeps each run's time per iteration so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) nsPerOp_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void PrintRatios() const {
    std::printf("\n%-12s %14s %14s %8s\n", "workload", "kronel ns/op", "spdlog ns/op",
                "kronel/spdlog");
    for (const char* name : {"VOff", "VModule", "InfoFile"}) {
      auto ours = nsPerOp_.find(std::string("BM_") + name + "_kronel");
      auto peer = nsPerOp_.find(std::string("BM_") + name + "_spdlog");
      if (ours == nsPerOp_.end() || peer == nsPerOp_.end()) continue;
      std::printf("%-12s %14.2f %14.2f %8.2f\n", name, ours->second, peer->second,
                  ours->second / peer->second);
    }
  }

 private:
  std::map<std::string, double> nsPerOp_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::create_directories(benchDir());
  if (auto parsed = common::CommandLine().Parse({}); !parsed) return 1;
  setFlag("log_dir", benchDir().string());
  setFlag("log_stderr_threshold", "FATAL");  // files only, as for the peer
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::filesystem::remove_all(benchDir());
  return 0;
}
