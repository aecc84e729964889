#include "foundation/utf8_names.h"

#include <cstdint>

namespace fxnames {

namespace {

// The process's UTF-8 character type, made once and kept for its life; 0
// when the C library has none.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence's length, its lead's bits and the least code point it
    // may carry (anything less is an overlong form).
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1Fu;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0Fu;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07u;
      least = 0x10000;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Utf8CharacterType::Utf8CharacterType() {
  const locale_t utf8 = Utf8Locale();
  if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
}

Utf8CharacterType::~Utf8CharacterType() {
  if (previous_ != static_cast<locale_t>(0)) (void)uselocale(previous_);
}

}  // namespace fxnames
