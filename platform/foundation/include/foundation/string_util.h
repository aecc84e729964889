// Text helpers: comparisons (no-case, file-system case, prefix), trimming,
// splitting, prefix removal and replacement, printf-style formatting, and the
// bounded copy with Windows-style result codes.
// All are pure functions of their arguments and safe from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Results of the bounded copy (negative as 32-bit values).
constexpr int32_t STRSAFE_E_INVALID_PARAMETER = static_cast<int32_t>(0x80070057u);
constexpr int32_t STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<int32_t>(0x8007007Au);
constexpr size_t STRSAFE_MAX_CCH = 2147483647;

// 0 when cbDest is neither 0 nor above maxCb, else STRSAFE_E_INVALID_PARAMETER.
int32_t StringValidateDestA(const char* dest, size_t cbDest, size_t maxCb);
// Copies src into dest until src's NUL, maxToCopy characters or the room runs
// out; always NUL-terminates within cbDest. Running out of room keeps
// cbDest - 1 characters and gives STRSAFE_E_INSUFFICIENT_BUFFER. A cbDest of
// 0 writes nothing and gives STRSAFE_E_INVALID_PARAMETER. *copied (optional)
// receives the number of characters kept. dest and src must not be null.
int32_t StringCopyWorkerA(char* dest, size_t cbDest, size_t* copied, const char* src,
                          size_t maxToCopy);
// Validated copy of a whole NUL-terminated string into a cbDest-byte buffer.
int32_t StringCbCopyA(char* dest, size_t cbDest, const char* src);

int _stricmp(const char* a, const char* b);                // letter case ignored
int _strfscmp(const char* a, const char* b);               // file-system case: byte-wise
int _strnfscmp(const char* a, const char* b, size_t n);   // the same over n bytes at most

std::string operator+(const std::string& a, const char* b);

// The text of s for a "%s" argument: never null.
inline const char* PRINT_STR(const std::string& s) { return s.empty() ? "" : s.c_str(); }

class FXString {
 public:
  // <0, 0, >0 as strcasecmp.
  static int CompareNoCase(const std::string& a, const std::string& b);
  // <0, 0, >0 as strcmp.
  static int CompareFSCase(const char* a, const char* b);
  // 0 when s begins with prefix (byte-wise); an empty prefix matches any text.
  static int CompareLeftFSCase(const std::string& s, const std::string& prefix);
  static int CompareLeft(const std::string& s, const std::string& prefix);

  // Removes every leading and trailing character found in charset, in place.
  static void Trim(std::string& text, const char* charset);
  // Trim with " \t".
  static void TrimWhiteSpace(std::string& text);

  // The parts of text between occurrences of separator, empty parts kept
  // ("a..b" on "." gives "a", "", "b"). An empty text gives no parts; an
  // empty separator gives the text as its only part.
  static std::vector<std::string> Split(const std::string& text, const std::string& separator);
  // True when text holds a control character (a line feed, a tab, ...).
  static bool HoldsControlCharacter(const std::string& text);
  // text with every control character written as "\xNN" (two lower-case
  // hexadecimal digits), for one-line records and XML texts.
  static std::string Printable(const std::string& text);

  // When text begins with prefix (letter case ignored), removes it and
  // answers true; otherwise text is unchanged. An empty prefix removes nothing.
  static bool RemoveLeftNoCase(std::string& text, const std::string& prefix);
  // When text begins with oldLeft (letter case ignored), replaces that
  // beginning with newLeft and answers true; otherwise text is unchanged.
  static bool ReplaceLeftNoCase(std::string& text, const std::string& oldLeft,
                                const std::string& newLeft);
  // printf-style text of any length; a null or unusable format gives "".
  static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static std::string FormatV(const char* format, va_list args);
};
