// Figures of the benchmarks: one "name=value" line each, which scripts/bench
// collects; rounds of a system and its baseline run alternately (so that a
// machine busy with something else weighs on both alike), medians, and a
// process's peak memory. Plain values; printing from the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Prints "name=value" with the given number of decimals.
void PrintFigure(const char* name, double value, int decimals);
// a / b, or 0 when b is not positive (a figure that failed to run).
double Ratio(double a, double b);
// The median of values (0 when empty); the upper middle of an even count.
double Median(std::vector<double> values);
// The largest of values (0 when empty).
double Best(const std::vector<double>& values);
double Seconds(Clock::time_point since);

// Each figure is the median of its rounds, a ratio the median of the
// rounds' ratios (round i of one against round i of the other).
struct Figures {
  std::vector<double> ours;
  std::vector<double> baseline;
  double Ours() const { return Median(ours); }
  double Baseline() const { return Median(baseline); }
  double Ratio() const;
};

// VmHWM of a process in MiB (0 when it cannot be read).
double PeakRssMib(int pid);

// Bytes of the regular files under dir (links not followed).
uint64_t TreeBytes(const std::string& dir);

// Hex digits to bytes (empty when the text is not an even count of them).
std::vector<unsigned char> HexBytes(const std::string& hex);

}  // namespace benchsupport
