/*
 * Tests text against the XML 1.0 character set at two levels: the raw UTF-8 bytes, and the numeric
 * references that a parser would decode into characters. The byte scan compares byte patterns
 * instead of decoding code points, and passes over plain ASCII eight bytes at a time. The
 * reference scan works out each number and puts it to IsXmlChar. Both stop at the first offence.
 */
#include "xml_chars.h"

#include <cstring>

namespace wqxml {

namespace {

constexpr uint32_t kPastUnicode = 0x110000;

bool IsDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// True when a byte of word is below 0x20 or has its top bit set.
bool HasControlOrHighByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  // Subtracting 0x20 sets the top bit of a byte below it (0x1F becomes 0xFF), and the final OR
  // brings in bytes that had it already. A borrow can flag a neighbour wrongly, but only when a
  // lower byte is flagged too, so a zero result is exact.
  return (((word - kOnes * 0x20) & ~word) | word) & kTops;
}

uint32_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

}  // namespace

bool IsXmlChar(uint32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000) return false;
  if (c <= 0xFFFD) return true;
  return c >= 0x10000 && c < kPastUnicode;
}

size_t FindForbiddenChar(std::string_view text) {
  const auto byte = [&text](size_t i) -> unsigned {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  for (size_t i = 0; i < text.size();) {
    // Eight bytes of plain ASCII from U+0020 up need no closer look.
    if (i + sizeof(uint64_t) <= text.size()) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!HasControlOrHighByte(word)) {
        i += sizeof word;
        continue;
      }
    }
    const unsigned b = byte(i);
    if (b < 0x20 && !IsXmlChar(b)) return i;
    // U+D800 is ED A0 80, while the allowed U+D7FF is ED 9F BF, so the second byte decides.
    if (b == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF) return i;  // a surrogate
    if (b == 0xEF && byte(i + 1) == 0xBF && (byte(i + 2) == 0xBE || byte(i + 2) == 0xBF))
      return i;  // U+FFFE, U+FFFF
    if ((b == 0xF4 && byte(i + 1) >= 0x90) || b >= 0xF5) return i;  // past U+10FFFF
    ++i;
  }
  return std::string_view::npos;
}

bool CharacterReferencesAllowed(std::string_view text, std::string& why) {
  for (size_t i = text.find("&#"); i != std::string_view::npos; i = text.find("&#", i)) {
    const size_t start = i;
    size_t at = i + 2;
    const bool hex = at < text.size() && text[at] == 'x';
    if (hex) ++at;
    uint32_t value = 0;
    size_t digits = 0;
    for (; at < text.size() && IsDigit(text[at], hex); ++at, ++digits) {
      // Digits stop counting once the value is past Unicode, which keeps it from wrapping:
      // 4294967361 would otherwise end up as 65, the letter A, and pass.
      if (value < kPastUnicode) value = value * (hex ? 16 : 10) + DigitValue(text[at]);
    }
    const bool closed = at < text.size() && text[at] == ';';
    const std::string_view reference = text.substr(start, closed ? at + 1 - start : at - start);
    if (digits == 0 || !closed) {
      why = "a malformed character reference [" + std::string(reference) + "]";
      return false;
    }
    if (!IsXmlChar(value)) {
      why = "a reference to a character XML 1.0 does not allow [" + std::string(reference) + "]";
      return false;
    }
    i = at + 1;
  }
  return true;
}

}  // namespace wqxml
