#include "foundation/utf8_names.h"

#include <cstdint>
#include <utility>

namespace fxnames {

namespace {

// The process's UTF-8 character type, made once and kept for its life; 0
// when the C library has none.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// The length of the UTF-8 character at bytes[i] (its code point in code): 1
// to 4; 0 when no well-formed one begins there (a stray or cut-short
// sequence, an overlong form, a surrogate, a value above U+10FFFF).
size_t CharacterAt(std::string_view bytes, size_t i, uint32_t& code) {
  const auto lead = static_cast<uint8_t>(bytes[i]);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // The sequence's length, its lead's bits and the least code point it may
  // carry (anything less is an overlong form).
  size_t length = 0;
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
    return 0;
  }
  if (bytes.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<uint8_t>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The value of a lower-case hexadecimal digit; -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
  uint32_t code = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = CharacterAt(bytes, i, code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string IndexForm(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  uint32_t code = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = CharacterAt(bytes, i, code);
    if (length != 0 && code >= 0x20 && code != 0x7F && code != '\\' && code != 0xFFFE &&
        code != 0xFFFF) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    // One byte at a time: what follows a broken sequence may be whole.
    const auto byte = static_cast<uint8_t>(bytes[i]);
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
    ++i;
  }
  return out;
}

bool FromIndexForm(std::string_view text, std::string& bytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    int high = 0;
    int low = 0;
    if (text.size() - i < 4 || text[i + 1] != 'x' || (high = HexDigit(text[i + 2])) < 0 ||
        (low = HexDigit(text[i + 3])) < 0)
      return false;
    out += static_cast<char>((high << 4) | low);
    i += 3;
  }
  bytes = std::move(out);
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
