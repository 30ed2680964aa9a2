#pragma once
// Rows of the comparison table for figures that are not times (a share of a core, a delay
// measured on the benchmark's own clock): each repetition adds its ours and reference
// figures under one path, and at exit the medians are printed as the shared main prints
// its rows (path, ours, reference, ratio below 1 when ours is less) and appended to the
// table file that QV_BENCH_TABLE names.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class SideRows {
 public:
  // One repetition's figures; `unit` follows each printed figure ("%", "ms").
  static void add(const std::string& path, double ours, double reference, const std::string& unit) {
    Row& r = rows()[path];
    r.unit = unit;
    r.ours.push_back(ours);
    r.reference.push_back(reference);
    static const bool registered = [] { return std::atexit(&SideRows::print) == 0; }();
    (void)registered;
  }

  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  struct Row {
    std::string unit;
    std::vector<double> ours, reference;
  };
  static std::map<std::string, Row>& rows() {
    static std::map<std::string, Row> r;
    return r;
  }
  static void print() {
    std::FILE* table = nullptr;
    if (const char* path = std::getenv("QV_BENCH_TABLE"); path && *path) table = std::fopen(path, "a");
    std::printf("\n%-52s %16s %16s %7s\n", "path", "ours", "reference", "ratio");
    for (const auto& [path, r] : rows()) {
      const double a = median(r.ours), b = median(r.reference);
      char ours[32], ref[32], ratio[16];
      std::snprintf(ours, sizeof ours, "%.2f %s", a, r.unit.c_str());
      std::snprintf(ref, sizeof ref, "%.2f %s", b, r.unit.c_str());
      std::snprintf(ratio, sizeof ratio, "%.2f", b > 0 ? a / b : 0.0);
      std::printf("%-52s %16s %16s %7s\n", path.c_str(), ours, ref, ratio);
      if (table) std::fprintf(table, "%s\t%s\t%s\t%s\n", path.c_str(), ours, ref, ratio);
    }
    if (table) std::fclose(table);
  }
};

}  // namespace bench
