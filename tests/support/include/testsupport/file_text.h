// What a test reads back of the files a site's programs wrote. Reads only;
// any thread. A file that cannot be read gives "", a folder that cannot be
// listed an empty map.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// The whole content of the file at path.
std::string ReadFile(const std::string& path);

// Every regular file under dir, by relative path, with its content.
std::map<std::string, std::string> FileTexts(const std::string& dir);

}  // namespace testsupport
