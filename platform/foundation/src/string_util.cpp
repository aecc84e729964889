/*
 * Provides bounded C string copies that report a status code, comparisons with and without regard
 * to case, and helpers that trim, split, escape and format std::string. StringCbCopyA checks the
 * size and leaves the copying to StringCopyWorkerA; Format leaves its work to FormatV. Nothing
 * here keeps state between calls.
 */
#include "foundation/string_util.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

// Looks at the size only, which must lie between 1 and maxCb; the destination pointer is not
// examined.
int32_t StringValidateDestA(const char* /*dest*/, size_t cbDest, size_t maxCb) {
  if (cbDest == 0 || cbDest > maxCb) return STRSAFE_E_INVALID_PARAMETER;
  return 0;
}

int32_t StringCopyWorkerA(char* dest, size_t cbDest, size_t* copied, const char* src,
                          size_t maxToCopy) {
  size_t count = 0;
  int32_t result = 0;
  if (cbDest == 0) {
    // No room even for the terminator: write nothing.
    result = STRSAFE_E_INVALID_PARAMETER;
  } else {
    size_t room = cbDest;
    while (room != 0 && maxToCopy != 0 && src[count] != '\0') {
      dest[count] = src[count];
      ++count;
      --room;
      --maxToCopy;
    }
    // With cbDest 4 and "abcdef", four characters are copied and room is 0; count steps back to 3
    // and the terminator replaces the 'd', leaving "abc" and the error. With "abc" room ends at 1
    // and the copy succeeds.
    if (room == 0) {
      // Out of room: give the last byte back to the terminator.
      --count;
      result = STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    dest[count] = '\0';
  }
  // The count leaves out the terminator and is 0 when there was no room at all.
  if (copied != nullptr) *copied = count;
  return result;
}

int32_t StringCbCopyA(char* dest, size_t cbDest, const char* src) {
  int32_t result = StringValidateDestA(dest, cbDest, STRSAFE_MAX_CCH);
  if (result != 0) return result;
  return StringCopyWorkerA(dest, cbDest, nullptr, src, STRSAFE_MAX_CCH - 1);
}

int _stricmp(const char* a, const char* b) { return ::strcasecmp(a, b); }

int _strfscmp(const char* a, const char* b) { return std::strcmp(a, b); }

int _strnfscmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }

std::string operator+(const std::string& a, const char* b) {
  std::string out(a);
  out.append(b);
  return out;
}

int FXString::CompareNoCase(const std::string& a, const std::string& b) {
  return _stricmp(a.c_str(), b.c_str());
}

int FXString::CompareFSCase(const char* a, const char* b) { return _strfscmp(a, b); }

// Gives 0 when s begins with prefix, and so for an empty prefix too. Being a C string comparison,
// it stops at a NUL.
int FXString::CompareLeftFSCase(const std::string& s, const std::string& prefix) {
  return _strnfscmp(s.c_str(), prefix.c_str(), prefix.size());
}

int FXString::CompareLeft(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix);
}

void FXString::Trim(std::string& text, const char* charset) {
  // Searching for the end first settles the case where nothing would remain; after it,
  // find_first_not_of is sure to find a character.
  size_t last = text.find_last_not_of(charset);
  if (last == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(charset));
}

void FXString::TrimWhiteSpace(std::string& text) { Trim(text, " \t"); }

std::vector<std::string> FXString::Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  // An empty separator would match at start each time without moving on, so the text is returned
  // as one part.
  if (separator.empty()) {
    parts.push_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      // The rest is added even when empty: "a,,b" split at "," gives "a", "" and "b", and "a,"
      // gives "a" and "".
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string FXString::Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // iscntrl is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (std::iscntrl(byte) == 0) {
      out += c;
      continue;
    }
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    // The high half of the byte comes first, so a newline (0x0a) becomes "\x0a".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

bool FXString::HoldsControlCharacter(const std::string& text) {
  for (char c : text)
    if (std::iscntrl(static_cast<unsigned char>(c)) != 0) return true;
  return false;
}

bool FXString::RemoveLeftNoCase(std::string& text, const std::string& prefix) {
  return ReplaceLeftNoCase(text, prefix, std::string());
}

bool FXString::ReplaceLeftNoCase(std::string& text, const std::string& oldLeft,
                                 const std::string& newLeft) {
  // An empty oldLeft counts as no match, and text is left alone whenever false is returned.
  if (oldLeft.empty() || text.size() < oldLeft.size()) return false;
  if (::strncasecmp(text.c_str(), oldLeft.c_str(), oldLeft.size()) != 0) return false;
  text.replace(0, oldLeft.size(), newLeft);
  return true;
}

std::string FXString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatV(format, args);
  va_end(args);
  return out;
}

std::string FXString::FormatV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays unread for
  // the second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n leaves out the terminator: 255 characters still fit in small, while 256 need the second
  // pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  // Drops the extra byte that was there for vsnprintf's terminator.
  out.resize(static_cast<size_t>(n));
  return out;
}
