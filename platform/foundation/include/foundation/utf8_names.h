// Names are bytes from a file system, most of them UTF-8. IsUtf8 says whether
// bytes are UTF-8 (shortest forms only, no surrogate, nothing above
// U+10FFFF). Utf8CharacterType lets a library that converts names through the
// C library's character type (libarchive) take them as UTF-8: the host never
// takes a locale, and in the "C" locale no name beyond ASCII converts.
// IndexForm writes a name as a text any XML document and log line carries,
// which FromIndexForm turns back into the name's bytes.
// Pure functions and a per-thread scope; any thread.
#pragma once

#include <locale.h>

#include <string>
#include <string_view>

namespace fxnames {

bool IsUtf8(std::string_view bytes);

// The name's bytes, but that each control character (below U+0020, and
// U+007F), each backslash and each byte of what is not a UTF-8 character
// XML allows (bytes that are not UTF-8, U+FFFE, U+FFFF) is written "\xNN"
// (two lower-case hexadecimal digits). Most names (UTF-8 with none of
// those) are their own form; no two names share one.
std::string IndexForm(std::string_view bytes);
// The bytes text is the index form of; false (bytes unchanged) when text is
// none: a backslash not followed by "x" and two lower-case hexadecimal
// digits.
bool FromIndexForm(std::string_view text, std::string& bytes);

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
