/*
 * Packs a host, a client and two numbers into one string and takes it apart again. MangleHostName
 * escapes the two names so that the separator occurs only between fields, which lets
 * DemangleHostName split first and unescape afterwards. Text without a separator is accepted as a
 * plain name.
 */
#include "network/host_names.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {

constexpr char kSeparator = '*';

// The percent sign needs escaping too, or a name that really contains %2A would come back with a
// star: a*b%c becomes a%2Ab%25c.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == kSeparator) {
      out += "%2A";
    } else {
      out += c;
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // At the end of the text this yields fewer than two characters, which match neither code, so a
    // cut-off escape is refused.
    std::string code = text.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "2A") {
      out += kSeparator;
    } else {
      return false;
    }
    i += 2;
  }
  return true;
}

bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text.c_str(), &end, 10);
  // The range test matters where long is wider than int; errno catches what overflows long itself.
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

std::string MangleHostName(const std::string& host, const std::string& client, int first,
                           int second) {
  return Escape(host) + kSeparator + Escape(client) + kSeparator + std::to_string(first) +
         kSeparator + std::to_string(second);
}

CZuError DemangleHostName(const std::string& text, std::string& host, std::string& client,
                          int& first, int& second) {
  if (text.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Empty host name");
  if (text.find(kSeparator) == std::string::npos) {
    host = text;
    client = text;
    first = 0;
    second = 0;
    return CZuError::Success();
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(kSeparator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string h;
  std::string c;
  int a = 0;
  int b = 0;
  if (parts.size() != 4 || !Unescape(parts[0], h) || !Unescape(parts[1], c) ||
      !ParseInt(parts[2], a) || !ParseInt(parts[3], b)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a mangled host name [%s]", text.c_str());
  }
  // Assigned only after every part has parsed, so a failure leaves the caller's values untouched.
  host = h;
  client = c;
  first = a;
  second = b;
  return CZuError::Success();
}
