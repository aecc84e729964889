/*
 * Builds and parses the names of collect files, job copies and restart information. The builders
 * and parsers share the same constants, so changing one alters both sides together. The two
 * parsers step through a name by index with SkipDigits, turn the number into an int with NumberOf
 * and match up to the last character, so trailing text is refused. Nothing is kept between calls.
 */
#include "common/collect_file_names.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace I2 {
namespace {

constexpr char kPrefix[] = "collecttot";
constexpr char kExtension[] = ".txf";
constexpr char kRestartInfoExtension[] = ".restartinfo";
// Nine digits reach at most 999,999,999, which fits a 32-bit int; ten digits may not.
constexpr size_t kMaxNumberDigits = 9;

// The index after the digits from text[at] on, or npos when there are none.
size_t SkipDigits(const std::string& text, size_t at) {
  const size_t start = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
  return at == start ? std::string::npos : at;
}

int NumberOf(const std::string& digits) {
  // A number that is too long becomes 0 without making ParseCollectFileName or ParseJobFileName
  // refuse the name. Leading zeros count as digits: 012 gives 12, but 0000000012 has ten digits
  // and gives 0.
  return digits.size() > kMaxNumberDigits ? 0 : std::atoi(digits.c_str());
}

}  // namespace

std::string CollectFileName(int number) {
  return kPrefix + std::to_string(number) + kExtension;
}

std::string CollectFileCopyName(int number, long long jobId) {
  return kPrefix + std::to_string(number) + "_" + std::to_string(jobId) + kExtension;
}

std::string CollectFileRestartInfoName(int number, long long jobId) {
  return std::string(kPrefix) + "_" + std::to_string(number) + "_" + std::to_string(jobId) +
         kRestartInfoExtension;
}

std::string CollectFileRestartInfoPattern(long long jobId) {
  return std::string(kPrefix) + "_*_" + std::to_string(jobId) + kRestartInfoExtension;
}

std::optional<CollectFileNameParts> ParseCollectFileName(const std::string& name) {
  const std::string prefix = kPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  size_t at = SkipDigits(name, prefix.size());
  if (at == std::string::npos) return std::nullopt;
  CollectFileNameParts parts;
  parts.number = NumberOf(name.substr(prefix.size(), at - prefix.size()));
  if (at < name.size() && name[at] == '_') {
    ++at;
    // One minus sign may stand before the job digits, which are still required: collecttot3_-8.txf
    // is a job copy, collecttot3_-.txf is refused.
    if (at < name.size() && name[at] == '-') ++at;
    at = SkipDigits(name, at);
    if (at == std::string::npos) return std::nullopt;
    parts.jobCopy = true;
  }
  if (name.compare(at, std::string::npos, kExtension) != 0) return std::nullopt;
  return parts;
}

std::optional<JobFileNameParts> ParseJobFileName(const std::string& name) {
  const std::string prefix = kPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const bool restartInfo = name.ends_with(kRestartInfoExtension);
  const std::string tail = restartInfo ? kRestartInfoExtension : kExtension;
  if (!restartInfo && !name.ends_with(kExtension)) return std::nullopt;
  // collecttot<N>_<job>.txf or collecttot_<N>_<job>.restartinfo
  size_t at = prefix.size() + (restartInfo ? 1 : 0);
  if (restartInfo && (name.size() <= prefix.size() || name[prefix.size()] != '_'))
    return std::nullopt;
  const size_t numberEnd = SkipDigits(name, at);
  if (numberEnd == std::string::npos || numberEnd >= name.size() || name[numberEnd] != '_')
    return std::nullopt;
  JobFileNameParts parts;
  parts.number = NumberOf(name.substr(at, numberEnd - at));
  at = numberEnd + 1;
  const size_t jobStart = at;
  if (at < name.size() && name[at] == '-') ++at;
  const size_t jobEnd = SkipDigits(name, at);
  // The size test leaves no room between the job digits and the extension. In
  // collecttot_12_-7.restartinfo the job text runs from 14 to 16, and 16 plus the extension's 12
  // characters is the full size, 28.
  if (jobEnd == std::string::npos || jobEnd + tail.size() != name.size()) return std::nullopt;
  // strtoll reports overflow through errno but does not clear it on success, so a leftover value
  // would make a good job id look out of range.
  errno = 0;
  char* end = nullptr;
  const std::string job = name.substr(jobStart, jobEnd - jobStart);
  parts.jobId = std::strtoll(job.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return parts;
}

int RestartInfoCollectFileNumber(const std::string& name, long long jobId) {
  const std::string head = std::string(kPrefix) + "_";
  const std::string tail = "_" + std::to_string(jobId) + kRestartInfoExtension;
  // The size test keeps head and tail from sharing the underscore and the subtraction below from
  // wrapping. For job 5, collecttot_5.restartinfo matches both ends, but its 24 characters are
  // fewer than 11 + 14, so it gives 0.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return 0;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return NumberOf(digits);
}

}  // namespace I2
