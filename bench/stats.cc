/*
 * Computes nearest-rank quantiles over a sorted copy of the samples, and prints rows as a
 * space-aligned table on standard output, widening each column over the head and every row before
 * any line is printed.
 */
#include "stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillmere::bench {

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With four samples and q = 0.5, ceil(2.0) = 2 picks v[1], the lower middle; with five,
  // ceil(2.5) = 3 picks v[2].
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  // The clamp makes q = 0 give the smallest sample and q above 1 give the largest.
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void PrintTable(const std::vector<Row>& rows, const Row& head) {
  // These starting widths are the lengths of the default head's labels.
  size_t w[6] = {4, 4, 8, 5, 6, 7};
  auto widen = [&](const Row& r) {
    const std::string* cells[] = {&r.what, &r.ours, &r.baseline, &r.ratio, &r.target, &r.verdict};
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], cells[i]->size());
  };
  widen(head);
  for (const Row& r : rows) widen(r);
  auto line = [&](const Row& r) {
    std::fputs(fmt::format("{:<{}}  {:>{}}  {:>{}}  {:>{}}  {:<{}}  {}\n", r.what, w[0], r.ours,
                           w[1], r.baseline, w[2], r.ratio, w[3], r.target, w[4], r.verdict)
                   .c_str(),
               stdout);
  };
  line(head);
  for (const Row& r : rows) line(r);
  std::fflush(stdout);
}

}  // namespace quillmere::bench
