// Names are bytes from a file system, most of them UTF-8. IsUtf8 says whether
// bytes are UTF-8 (shortest forms only, no surrogate, nothing above
// U+10FFFF). Utf8CharacterType lets a library that converts names through the
// C library's character type (libarchive) take them as UTF-8: the host never
// takes a locale, and in the "C" locale no name beyond ASCII converts.
// Pure function and a per-thread scope; any thread.
#pragma once

#include <locale.h>

#include <string_view>

namespace fxnames {

bool IsUtf8(std::string_view bytes);

// While it lives, the calling thread's character type is UTF-8 ("C.UTF-8");
// then the thread's own is back. Other threads and the process's locale are
// untouched. Where the C library has no UTF-8 locale it changes nothing
// (names beyond ASCII then fail to convert as before).
class Utf8CharacterType {
 public:
  Utf8CharacterType();
  ~Utf8CharacterType();
  Utf8CharacterType(const Utf8CharacterType&) = delete;
  Utf8CharacterType& operator=(const Utf8CharacterType&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace fxnames
