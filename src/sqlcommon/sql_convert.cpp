/*
 * Lower-cases text in two separate ways: UTF-8 bytes by a fixed table, wide strings by a locale.
 * StrToLwrExt walks the bytes, decodes the sequences that can hold a listed capital, maps the code
 * point through Lower and writes the result over the same bytes. ToLower runs that walk on a
 * zero-terminated copy. ToLowerCase does not use the table, so its results can differ from the
 * other two.
 */
#include "sqlcommon/sql_convert.h"

#include <cstdint>
#include <iterator>
#include <locale>
#include <stdexcept>
#include <vector>

namespace {

// Where capitals and small letters alternate, one range covers both: under kEven 0x0100 becomes
// 0x0101, while 0x0101 is already small and returned as is.
enum Which : uint8_t { kAll, kEven, kOdd };

// Both ends are inclusive. delta is signed because some small letters come before their capitals:
// 0x1F08 with -8 gives 0x1F00. A new entry must keep the ranges ascending and apart, and its
// result must need as many UTF-8 bytes as the capital, since text is rewritten in place.
struct Range {
  uint32_t first;
  uint32_t last;
  Which which;
  int32_t delta;
};

// The lower-casing table, in code point order.
constexpr Range kTable[] = {
    {0x00C0, 0x00D6, kAll, 0x20},   {0x00D8, 0x00DE, kAll, 0x20},
    {0x0100, 0x0136, kEven, 1},     {0x0139, 0x0147, kOdd, 1},
    {0x014A, 0x0176, kEven, 1},     {0x0179, 0x017D, kOdd, 1},
    {0x0182, 0x0184, kEven, 1},     {0x0187, 0x0187, kAll, 1},
    {0x018B, 0x018B, kAll, 1},      {0x0191, 0x0191, kAll, 1},
    {0x0198, 0x0198, kAll, 1},      {0x01A0, 0x01A4, kEven, 1},
    {0x01A7, 0x01A7, kAll, 1},      {0x01AC, 0x01AC, kAll, 1},
    {0x01AF, 0x01AF, kAll, 1},      {0x01B3, 0x01B5, kOdd, 1},
    {0x01B8, 0x01B8, kAll, 1},      {0x01BC, 0x01BC, kAll, 1},
    {0x01C4, 0x01C4, kAll, 2},      {0x01C5, 0x01C5, kAll, 1},
    {0x01C7, 0x01C7, kAll, 2},      {0x01C8, 0x01C8, kAll, 1},
    {0x01CA, 0x01CA, kAll, 2},      {0x01CB, 0x01DB, kOdd, 1},
    {0x01DE, 0x01EE, kEven, 1},     {0x01F1, 0x01F1, kAll, 2},
    {0x01F2, 0x01F4, kEven, 1},     {0x01F8, 0x021E, kEven, 1},
    {0x0222, 0x0232, kEven, 1},     {0x023B, 0x023B, kAll, 1},
    {0x0370, 0x0372, kEven, 1},     {0x0376, 0x0376, kAll, 1},
    {0x037F, 0x037F, kAll, 0x74},   {0x0386, 0x0386, kAll, 0x26},
    {0x0388, 0x038A, kAll, 0x25},   {0x038C, 0x038C, kAll, 0x40},
    {0x038E, 0x038F, kAll, 0x3F},   {0x0391, 0x03A1, kAll, 0x20},
    {0x03A3, 0x03AB, kAll, 0x20},   {0x03CF, 0x03CF, kAll, 0x25},
    {0x03D1, 0x03D1, kAll, 1},      {0x03D8, 0x03EE, kEven, 1},
    {0x03F4, 0x03F4, kAll, -0x23},  {0x03F7, 0x03F7, kAll, 1},
    {0x03F9, 0x03F9, kAll, -0x7},   {0x03FB, 0x03FB, kAll, 1},
    {0x03FD, 0x03FF, kAll, -0x82},  {0x0400, 0x040F, kAll, 0x50},
    {0x0410, 0x042F, kAll, 0x20},   {0x0460, 0x0480, kEven, 1},
    {0x048A, 0x04BE, kEven, 1},     {0x04C1, 0x04CD, kOdd, 1},
    {0x04D0, 0x052E, kEven, 1},     {0x0531, 0x053F, kAll, 0x30},
    {0x0540, 0x0556, kEven, 1},     {0x10A0, 0x10C5, kAll, 0x30},
    {0x10C7, 0x10C7, kAll, 0x30},   {0x10CD, 0x10CD, kAll, 0x30},
    {0x1E00, 0x1E94, kEven, 1},     {0x1E9E, 0x1EFE, kEven, 1},
    {0x1F08, 0x1F0F, kAll, -8},     {0x1F18, 0x1F1F, kAll, -8},
    {0x1F28, 0x1F2F, kAll, -8},     {0x1F48, 0x1F4D, kAll, -8},
    {0x1F58, 0x1F5F, kAll, -8},     {0x1F68, 0x1F6F, kAll, -8},
    {0x1F88, 0x1F8F, kAll, -8},     {0x1F98, 0x1F9F, kAll, -8},
    {0x1FA8, 0x1FAF, kAll, -8},     {0x1FB8, 0x1FB9, kAll, -8},
    {0x1FC8, 0x1FCC, kAll, -8},     {0x1FD8, 0x1FDB, kAll, -8},
    {0x1FE8, 0x1FEC, kAll, -8},     {0x104B0, 0x104BF, kAll, 0x28},
    {0x104C0, 0x104D3, kAll, 0x18},
};

// Relies on the ascending order: the first range starting above cp ends the search. 0x00D7 lies
// past 0x00D6 and before 0x00D8, so it comes back unchanged.
uint32_t Lower(uint32_t cp) {
  for (const Range& r : kTable) {
    if (cp < r.first) break;
    if (cp > r.last) continue;
    if (r.which == kEven && (cp & 1) != 0) return cp;
    if (r.which == kOdd && (cp & 1) == 0) return cp;
    return static_cast<uint32_t>(static_cast<int32_t>(cp) + r.delta);
  }
  return cp;
}

// True when none of the n bytes after p[0] is the terminating zero.
bool Whole(const unsigned char* p, int n) {
  for (int i = 1; i < n; ++i) {
    if (p[i] == 0) return false;
  }
  return true;
}

}  // namespace

unsigned char* SqlConvert::StrToLwrExt(unsigned char* text) {
  if (text == nullptr) return text;
  unsigned char* p = text;
  while (*p != 0) {
    const unsigned char lead = *p;
    if (lead >= 'A' && lead <= 'Z') {
      *p = static_cast<unsigned char>(lead + 0x20);
      ++p;
      continue;
    }
    // Continuation bytes (0x80 to 0xBF) land here as well, one at a time, which lets the branches
    // below step over less than a whole sequence.
    if (lead <= 0xC0) {
      ++p;
      continue;
    }
    int move;
    if (lead <= 0xDF) {
      move = 2;
      if (!Whole(p, move)) return text;
      uint32_t cp = (static_cast<uint32_t>(lead & 0x1F) << 6) | (p[1] & 0x3F);
      uint32_t low = Lower(cp);
      if (low != cp) {
        // The lead byte is rewritten too, as a shift can cross into another block of 64: 0x038C
        // plus 0x40 is 0x03CC, so CE 8C becomes CF 8C.
        p[0] = static_cast<unsigned char>(0xC0 | (low >> 6));
        p[1] = static_cast<unsigned char>(0x80 | (low & 0x3F));
      }
    } else if (lead == 0xE1) {
      move = 3;
      if (!Whole(p, move)) return text;
      uint32_t cp = 0x1000 | (static_cast<uint32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      uint32_t low = Lower(cp);
      if (low != cp) {
        // The lead 0xE1 stays, which holds only while results remain within 0x1000 to 0x1FFF:
        // 0x10A0 becomes 0x10D0, so E1 82 A0 becomes E1 83 90.
        p[1] = static_cast<unsigned char>(0x80 | ((low >> 6) & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | (low & 0x3F));
      }
    } else if (lead == 0xF0) {
      if (p[1] == 0) return text;
      if (p[1] == 0x90) {
        move = 4;
        if (!Whole(p, move)) return text;
        uint32_t cp = 0x10000 | (static_cast<uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        uint32_t low = Lower(cp);
        if (low != cp) {
          p[2] = static_cast<unsigned char>(0x80 | ((low >> 6) & 0x3F));
          p[3] = static_cast<unsigned char>(0x80 | (low & 0x3F));
        }
      } else {
        move = 3;
        if (!Whole(p, move)) return text;
      }
    } else {
      // No listed letter has one of these leads, so nothing is decoded. Of E2 82 AC two bytes are
      // passed here, and AC then goes through the one-byte branch.
      move = 2;
      if (!Whole(p, move)) return text;
    }
    p += move;
  }
  return text;
}

std::string SqlConvert::ToLower(const std::string& text) {
  if (text.empty()) return std::string();
  std::vector<unsigned char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  StrToLwrExt(buffer.data());
  // Cut to the original size, which drops the added zero. If text has a zero inside, the bytes
  // after it come back unchanged.
  return std::string(reinterpret_cast<const char*>(buffer.data()), text.size());
}

void SqlConvert::ToLowerCase(std::wstring& text) {
  std::locale locale = std::locale::classic();
  try {
    locale = std::locale("de");
  } catch (const std::runtime_error&) {
    locale = std::locale::classic();
  }
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
  if (!text.empty()) ctype.tolower(text.data(), text.data() + text.size());
}
