/*
 * Reduces measured rounds to single figures and prints them, and reads a process's peak memory, a
 * folder's size and hex text.
 */
#include "bench_figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace benchsupport {

void PrintFigure(const char* name, double value, int decimals) {
  std::printf("%s=%.*f\n", name, decimals, value);
  // When stdout is a pipe it is buffered in blocks; flushing sends each figure out even if a later
  // round dies.
  std::fflush(stdout);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

double Best(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  // Sorts its own copy, because Figures::Ratio relies on the caller's rounds keeping their order.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Figures::Ratio() const {
  std::vector<double> ratios;
  // Pairs stop at the shorter list, and a round without a positive baseline is dropped. Ours {2,
  // 6, 9} against {1, 0, 3} leaves the ratios 2 and 3, whose median is 3.
  for (size_t i = 0; i < ours.size() && i < baseline.size(); ++i) {
    if (baseline[i] > 0) ratios.push_back(ours[i] / baseline[i]);
  }
  return Median(ratios);
}

double PeakRssMib(int pid) {
  if (pid <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the value in kB after the six characters of the label; 20480 becomes 20
    // MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

std::vector<unsigned char> HexBytes(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<unsigned char> bytes;
  if (hex.size() % 2 != 0) return bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

uint64_t TreeBytes(const std::string& dir) {
  uint64_t bytes = 0;
  std::error_code ec;
  // A folder that cannot be opened yields the end iterator at once, so the result is 0.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec))
    if (it->is_regular_file()) bytes += it->file_size();
  return bytes;
}

}  // namespace benchsupport
