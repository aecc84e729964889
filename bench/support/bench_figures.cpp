#include "bench_figures.h"

#include <algorithm>
#include <cstdio>

namespace benchsupport {

void PrintFigure(const char* name, double value, int decimals) {
  std::printf("%s=%.*f\n", name, decimals, value);
  std::fflush(stdout);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Best(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace benchsupport
