/*
 * Reads and writes whole files for tests. The readers report no errors: a file that cannot be
 * opened reads as empty text. WriteFileInPlace makes the folders on the way, writes beside the
 * target and renames, and turns a failure to write or rename into a test failure.
 */
#include "testsupport/file_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "a\t\tb" gives "a", "" and "b", but a tab at the end adds no empty field, and an empty line
// gives no fields.
std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

std::map<std::string, std::string> FileTexts(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code ec;
  // With ec, a missing folder is an empty walk and not an exception.
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
  }
  return files;
}

void WriteFileInPlace(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::path temp = target;
  temp += ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, because buffered bytes may fail to reach the file only then.
  ASSERT_TRUE(out.good()) << "cannot write " << temp;
  std::error_code err;
  std::filesystem::rename(temp, target, err);
  ASSERT_FALSE(err) << "cannot rename " << temp << ": " << err.message();
}

}  // namespace testsupport
