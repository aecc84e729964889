// Figures of the benchmarks: one "name=value" line each, which scripts/bench
// collects, and the small statistics behind them.
//
// Threads: printing is from the benchmark's main thread only.
#pragma once

#include <vector>

namespace benchsupport {

// Prints "name=value" with the given number of decimals.
void PrintFigure(const char* name, double value, int decimals);
// a / b, or 0 when b is not positive (a figure that failed to run).
double Ratio(double a, double b);
// The median of values (0 when empty); the upper middle of an even count.
double Median(std::vector<double> values);
// The largest of values (0 when empty).
double Best(const std::vector<double>& values);

}  // namespace benchsupport
