// What a test reads back of the files a site's programs wrote, and the
// files a test writes for them to read. Any thread. A file that cannot be
// read gives "", a folder that cannot be listed an empty map.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The whole content of the file at path.
std::string ReadFile(const std::string& path);
// Its first line (a program's first complaint).
std::string FirstLine(const std::string& path);

// The fields of one tab-separated line of a journal a simulated peer keeps.
std::vector<std::string> TabFields(const std::string& line);

// Every regular file under dir, by relative path, with its content.
std::map<std::string, std::string> FileTexts(const std::string& dir);

// Writes text to path under a temporary name, making the folders on the
// way, and renames it into place: a reader never sees half a file. A
// failure is a test failure.
void WriteFileInPlace(const std::string& path, const std::string& text);

}  // namespace testsupport
