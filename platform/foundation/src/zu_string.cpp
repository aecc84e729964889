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
  CAutoMemory<char> fresh;  // data may point into buffer_ itself
  fresh.Allocate(len + 1);
  std::memcpy(fresh.Ptr(), data, len);
  buffer_ = std::move(fresh);
  length_ = static_cast<int64_t>(len);
}

const char* CZuString::c_str() const { return length_ == 0 ? "" : buffer_.Ptr_const(); }

bool CZuString::operator==(const char* s) const { return Safe_strcmp(buffer_.Ptr_const(), s) == 0; }

int CZuString::Safe_strcmp(const char* a, const char* b) {
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}
