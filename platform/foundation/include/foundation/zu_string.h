// CZuString: the foundation library's string: an owned buffer and a 64-bit
// length. c_str() is never null ("" when empty). Value type; copies are deep;
// one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/auto_memory.h"

class CZuString {
 public:
  CZuString() = default;
  CZuString(const char* text);  // null reads as ""
  CZuString(const std::string& text);
  CZuString(const char* data, size_t len);

  CZuString& operator=(const char* text);
  CZuString& operator=(const std::string& text);

  const char* c_str() const;
  operator const char*() const { return c_str(); }
  int64_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  std::string str() const { return std::string(c_str(), static_cast<size_t>(length_)); }

  // True when the text equals s byte for byte; a null s equals the empty text.
  bool operator==(const char* s) const;

  // Splits the text at separator into out (which is cleared first). A run
  // between openQuote and closeQuote stays in one token, separators
  // included, without the quotes; escape makes the next character plain.
  // Empty tokens are kept only with keepEmpty.
  void Tokenize(std::vector<CZuString>& out, char openQuote, char closeQuote, char escape,
                char separator, bool keepEmpty) const;

  // strcmp that reads a null pointer as "".
  static int Safe_strcmp(const char* a, const char* b);

 private:
  void Assign(const char* data, size_t len);

  CAutoMemory<char> buffer_;  // length_ bytes and a terminating NUL
  int64_t length_ = 0;
};
