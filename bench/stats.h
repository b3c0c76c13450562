// Order statistics over samples, and the table the benchmark prints.
#pragma once

#include <string>
#include <vector>

namespace quillmere::bench {

// The value at quantile q (0..1) by nearest rank; 0 for no samples.
double Quantile(std::vector<double> v, double q);
inline double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// One row: what was measured, our figure, the baseline's, their ratio (when
// both are given), the target and whether it was met.
struct Row {
  std::string what;
  std::string ours;
  std::string baseline;
  std::string ratio;
  std::string target;
  std::string verdict;  // "ok", "MISSED" or "" (no target)
};

// `head` names the columns.
void PrintTable(const std::vector<Row>& rows,
                const Row& head = {"what", "ours", "baseline", "ratio", "target", "verdict"});

}  // namespace quillmere::bench
