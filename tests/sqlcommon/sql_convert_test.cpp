// Lower-casing by the agent's table: samples from every kind of range, the
// walk's skipped bytes, every 1- to 4-byte sequence and every cut sequence in
// a buffer of exactly its size (run under the address sanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "sqlcommon/sql_convert.h"

namespace {

std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Lower-cases bytes in a heap buffer of exactly their size plus the zero.
std::string LowerExact(const std::string& bytes) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes.size() + 1]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  buffer[bytes.size()] = 0;
  unsigned char* result = SqlConvert::StrToLwrExt(buffer.get());
  EXPECT_EQ(buffer.get(), result);
  return std::string(reinterpret_cast<char*>(buffer.get()), bytes.size());
}

TEST(SqlConvertTest, SamplesOfTheTable) {
  struct Case {
    uint32_t upper;
    uint32_t lower;
  } cases[] = {
      {'A', 'a'},         {'B', 'b'},         {'C', 'c'},         {0x00C0, 0x00E0},
      {0x00C9, 0x00E9},   {0x00CE, 0x00EE},   {0x00D7, 0x00D7},   {0x0130, 0x0131},
      {0x0178, 0x0178},   {0x0181, 0x0181},   {0x0139, 0x013A},   {0x013A, 0x013A},
      {0x01C4, 0x01C6},   {0x01C5, 0x01C6},   {0x037F, 0x03F3},   {0x0391, 0x03B1},
      {0x03A2, 0x03A2},   {0x03F4, 0x03D1},   {0x03FD, 0x037B},   {0x0400, 0x0450},
      {0x0410, 0x0430},   {0x04C0, 0x04C0},   {0x0531, 0x0561},   {0x0540, 0x0541},
      {0x10A0, 0x10D0},   {0x10CD, 0x10FD},   {0x13A0, 0x13A0},   {0x1E00, 0x1E01},
      {0x1E9E, 0x1E9F},   {0x1F08, 0x1F00},   {0x1F38, 0x1F38},   {0x1FEC, 0x1FE4},
      {0x104B0, 0x104D8}, {0x104C0, 0x104D8}, {0x10400, 0x10400}, {0x1D400, 0x1D400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(c.lower), LowerExact(Utf8(c.upper))) << std::hex << "U+" << c.upper;
  }
}

TEST(SqlConvertTest, BytesTheWalkPassesOverStayAsTheyAre) {
  // A lead byte of the two-byte moves takes the next byte with it, whatever it is.
  EXPECT_EQ("\xE2\x41z", LowerExact("\xE2\x41Z"));
  EXPECT_EQ("\xF1\x41" "b", LowerExact("\xF1\x41" "B"));
  EXPECT_EQ("\xF0\x91\x41" "c", LowerExact("\xF0\x91\x41" "C"));
  EXPECT_EQ("\xC0" "a", LowerExact("\xC0" "A"));
}

TEST(SqlConvertTest, EverySequenceKeepsItsLength) {
  for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string in = Utf8(cp);
    const std::string out = LowerExact(in);
    ASSERT_EQ(in.size(), std::strlen(out.c_str())) << std::hex << "U+" << cp;
    if (cp >= 0x2000 && cp < 0x10000) {
      ASSERT_EQ(in, out) << std::hex << "U+" << cp;
    }
  }
}

// Bytes a lead byte takes with it (itself included), by the walk's rules.
size_t SequenceLength(unsigned char lead, unsigned char second) {
  if (lead <= 0xDF) return 2;
  if (lead == 0xE1) return 3;
  if (lead == 0xF0) return second == 0x90 ? 4 : 3;
  return 2;
}

TEST(SqlConvertTest, ACutSequenceStopsAtTheTerminatingZero) {
  for (uint32_t lead = 0xC1; lead <= 0xFF; ++lead) {
    for (unsigned char second : {0x80, 0x90, 0xBF}) {
      const size_t needed = SequenceLength(static_cast<unsigned char>(lead), second);
      for (size_t present = 1; present < needed; ++present) {
        std::string bytes = "AB";
        bytes += static_cast<char>(lead);
        if (present >= 2) bytes += static_cast<char>(second);
        if (present >= 3) bytes += static_cast<char>(0x8F);
        const std::string out = LowerExact(bytes);
        ASSERT_EQ("ab", out.substr(0, 2));
        ASSERT_EQ(bytes.substr(2), out.substr(2)) << std::hex << lead << " with " << present;
      }
    }
  }
}

TEST(SqlConvertTest, CopiesAndWideText) {
  EXPECT_EQ("", SqlConvert::ToLower(""));
  EXPECT_EQ("salesdb_2024", SqlConvert::ToLower("SalesDB_2024"));
  EXPECT_EQ(nullptr, SqlConvert::StrToLwrExt(nullptr));
  std::wstring wide = L"SalesDB";
  SqlConvert::ToLowerCase(wide);  // the classic locale where "de" is missing
  EXPECT_EQ(L"salesdb", wide);
}

}  // namespace
