/*
 * Holds text as an allocated, NUL-terminated buffer with its length, and splits it into tokens.
 * The constructors and assignments shown here end in Assign, which keeps no buffer for empty text;
 * null input becomes empty text.
 */
#include "foundation/zu_string.h"

#include <cstring>

CZuString::CZuString(const char* text) { operator=(text); }

CZuString::CZuString(const std::string& text) { Assign(text.data(), text.size()); }

CZuString::CZuString(const char* data, size_t len) { Assign(data, data != nullptr ? len : 0); }

CZuString& CZuString::operator=(const char* text) {
  Assign(text, text != nullptr ? std::strlen(text) : 0);
  return *this;
}

CZuString& CZuString::operator=(const std::string& text) {
  Assign(text.data(), text.size());
  return *this;
}

void CZuString::Assign(const char* data, size_t len) {
  if (len == 0) {
    buffer_.Free();
    length_ = 0;
    return;
  }
  // The old buffer must therefore live until the copy is made.
  CAutoMemory<char> fresh;  // data may point into buffer_ itself
  fresh.Allocate(len + 1);
  std::memcpy(fresh.Ptr(), data, len);
  buffer_ = std::move(fresh);
  length_ = static_cast<int64_t>(len);
}

// Empty text has no buffer, so a literal stands in and callers get a valid pointer.
const char* CZuString::c_str() const { return length_ == 0 ? "" : buffer_.Ptr_const(); }

bool CZuString::operator==(const char* s) const { return Safe_strcmp(buffer_.Ptr_const(), s) == 0; }

int CZuString::Safe_strcmp(const char* a, const char* b) {
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

void CZuString::Tokenize(std::vector<CZuString>& out, char openQuote, char closeQuote, char escape,
                         char separator, bool keepEmpty) const {
  out.clear();
  std::string token;
  bool quoted = false;
  bool escaped = false;
  bool any = false;  // the token holds a character or an opened quote
  const char* text = c_str();
  for (int64_t i = 0; i < length_; ++i) {
    const char c = text[i];
    // Escapes are handled first, so they work inside quotes too. With separator ',', double quotes
    // and a backslash escape, a,"b,c",\,d gives the tokens a then b,c then ,d.
    if (escaped) {
      token += c;
      escaped = false;
    } else if (c == escape) {
      escaped = true;
      any = true;
    } else if (quoted) {
      if (c == closeQuote) quoted = false;
      else token += c;
    } else if (c == openQuote) {
      quoted = true;
      any = true;
    } else if (c == separator) {
      if (any || keepEmpty) out.emplace_back(token);
      token.clear();
      any = false;
    } else {
      token += c;
      any = true;
    }
  }
  // The last token has no separator after it. With keepEmpty "a," gives "a" and "", without it
  // just "a"; an empty pair of quotes counts as a token either way.
  if (any || (keepEmpty && length_ > 0)) out.emplace_back(token);
}
