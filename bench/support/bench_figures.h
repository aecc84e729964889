// Figures the benchmarks share: rounds of a system and its baseline run
// alternately (so that a machine busy with something else weighs on both
// alike), medians, and a process's peak memory. Plain values; one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since);
double Median(std::vector<double> values);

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

// Hex digits to bytes (empty when the text is not an even count of them).
std::vector<unsigned char> HexBytes(const std::string& hex);

}  // namespace benchsupport
