/*
 * Drops the "_2" from the first folder named by digits and that suffix: "v/12_2/db1/a" becomes
 * "v/12/db1/a".
 */
#include "job_parts.h"

#include <cctype>

namespace chaos {

namespace {

constexpr char kSecondPart[] = "_2/";

}  // namespace

std::string FirstPartPath(const std::string& path) {
  for (size_t at = path.find(kSecondPart); at != std::string::npos;
       at = path.find(kSecondPart, at + 1)) {
    size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(path[begin - 1])) != 0) --begin;
    // Digits must fill the folder's name: "a12_2/" is passed over.
    if (begin == at || (begin > 0 && path[begin - 1] != '/')) continue;
    return path.substr(0, at) + path.substr(at + 2);
  }
  return path;
}

}  // namespace chaos
