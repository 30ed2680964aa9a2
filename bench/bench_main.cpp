// Shared main of the benchmark programs. Every benchmark runs several times with the
// repetitions of all benchmarks shuffled together, so that ours and its reference share
// whatever else the machine is doing; the figures compared are the medians.
//
// Pairing: "BM_x/64" is compared with every "BM_x_ref<label>/64" (label empty or, for a
// second reference, e.g. "_gcm"). The figure compared is the time per item when both
// sides count items (SetItemsProcessed), else the time per iteration: wall time where
// the benchmark asks for it (UseRealTime, UseManualTime), else the thread's CPU time. At the end the
// program prints one table (path, ours, reference, ratio; ratio below 1 means ours is
// faster) and, when QV_BENCH_TABLE names a file, appends the same rows to it, tab
// separated, for scripts/bench to gather.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Figure {
  double ns_per_iteration = 0;
  double items_per_second = 0;  // 0: not counted
};

std::string human_ns(double ns) {
  char buf[32];
  if (ns < 1e3) std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  else if (ns < 1e6) std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  else if (ns < 1e9) std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else std::snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
  return buf;
}

double to_ns(double t, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return t;
    case benchmark::kMicrosecond: return t * 1e3;
    case benchmark::kMillisecond: return t * 1e6;
    case benchmark::kSecond: return t * 1e9;
  }
  return t;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // The median when there are repetitions, else the single run.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      Figure f;
      // Wall time where the benchmark asks for it (threads, manual timing), else the
      // calling thread's CPU time, which other loads on the machine disturb far less.
      const bool wall = !r.run_name.time_type.empty();
      f.ns_per_iteration = to_ns(wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime(), r.time_unit);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) f.items_per_second = it->second;
      figures_[r.run_name.str()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, ref] : figures_) {
      const size_t slash = std::min(name.find('/'), name.size());
      const size_t at = name.rfind("_ref", slash);
      if (at == std::string::npos) continue;
      const std::string label = name.substr(at + 4, slash - at - 4);
      const std::string ours_name = name.substr(0, at) + name.substr(slash);
      const auto it = figures_.find(ours_name);
      if (it == figures_.end()) continue;
      const Figure& ours = it->second;
      const bool per_item = ours.items_per_second > 0 && ref.items_per_second > 0;
      const double a = per_item ? 1e9 / ours.items_per_second : ours.ns_per_iteration;
      const double b = per_item ? 1e9 / ref.items_per_second : ref.ns_per_iteration;
      const std::string unit = per_item ? "/item" : "";
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.2f", a / b);
      rows.push_back(
          {ours_name + (label.empty() ? "" : " vs ref" + label), human_ns(a) + unit, human_ns(b) + unit, ratio});
    }
    if (rows.empty()) return;
    std::printf("\n%-52s %16s %16s %7s\n", "path", "ours", "reference", "ratio");
    for (const auto& r : rows)
      std::printf("%-52s %16s %16s %7s\n", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str());
    if (const char* path = std::getenv("QV_BENCH_TABLE"); path && *path) {
      if (std::FILE* out = std::fopen(path, "a")) {
        for (const auto& r : rows)
          std::fprintf(out, "%s\t%s\t%s\t%s\n", r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str());
        std::fclose(out);
      }
    }
  }

 private:
  std::map<std::string, Figure> figures_;
};

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults the command line may override: five repetitions, interleaved, medians shown.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(reps.data());
  if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  if (!has_flag(argc, argv, "--benchmark_display_aggregates_only")) args.push_back(aggregates.data());
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
