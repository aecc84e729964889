/*
 * Reads a receiver's journal and store afresh from disk on each call and keeps no state between
 * calls, so a caller can poll while files still arrive.
 */
#include "remote_delivery.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace faulttest {

namespace {

// A file that cannot be opened reads as empty, without an error, so a journal not yet written
// gives no counts.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

std::map<std::string, size_t> JournalCounts(const std::string& journal, const std::string& kind) {
  std::map<std::string, size_t> counts;
  std::stringstream lines(ReadBytes(journal));
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::string event, stream, file;
    fields >> event >> stream >> file;
    if (event == kind) ++counts[stream + " " + file];
  }
  return counts;
}

std::vector<std::string> StoredFiles(const std::string& store) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  // A missing store ends the walk at once with an empty list; hidden temporary files are listed
  // too, so a leftover raises the count.
  for (fs::recursive_directory_iterator it(store, ec), end; it != end; it.increment(ec))
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), store).string());
  return files;
}

std::vector<std::string> NotWhole(const std::map<std::string, std::string>& logs,
                                  const std::string& store) {
  std::vector<std::string> bad;
  for (const auto& [subject, original] : logs) {
    const std::string stream = subject.substr(0, subject.find(' '));
    const std::string file = subject.substr(subject.find(' ') + 1);
    const std::string copy = store + "/" + stream + "/" + file;
    // Existence is tested first because a missing copy reads as empty and would match an empty
    // original.
    if (!std::filesystem::exists(copy) || ReadBytes(copy) != ReadBytes(original))
      bad.push_back(subject);
  }
  return bad;
}

}  // namespace faulttest
