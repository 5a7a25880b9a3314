#pragma once
// The console reporter every benchmark here runs under. It prints the usual table and keeps, per
// benchmark name, the figures of the run that stands for it (the median when repetitions are
// asked for, otherwise the single run), so that a closing table can set our figure beside the
// peer's and print the ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct RunFigures {
  double perSecond = 0;  // items per second
  double cpuRatio = 0;   // CPU seconds over wall seconds
  std::map<std::string, double> counters;

  double Counter(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0.0 : it->second;
  }
};

class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      std::string name = run.run_name.function_name;
      if (!median && medians_.contains(name)) continue;
      if (median) medians_.insert(name);
      RunFigures& f = figures_[name];
      f.counters.clear();
      for (const auto& [key, counter] : run.counters) f.counters[key] = counter.value;
      f.perSecond = f.Counter("items_per_second");
      f.cpuRatio =
          run.real_accumulated_time > 0 ? run.cpu_accumulated_time / run.real_accumulated_time : 0;
    }
  }

  // The figures of a benchmark, or null when it did not run.
  const RunFigures* Find(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }
  // Items per second of a benchmark, 0 when it did not run.
  double PerSecond(const std::string& name) const {
    const RunFigures* f = Find(name);
    return f != nullptr ? f->perSecond : 0.0;
  }

 private:
  std::map<std::string, RunFigures> figures_;
  std::set<std::string> medians_;
};

// Runs the registered benchmarks under a Recorder, then prints the closing table with `summary`.
template <typename Summary>
int RunWithSummary(int argc, char** argv, Summary summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  summary(rec);
  return 0;
}

}  // namespace bench
