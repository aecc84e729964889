// SqlConvert: lower-casing shared with the SQL agent. StrToLwrExt lower-cases
// zero-terminated UTF-8 in place by one fixed table (ASCII and the listed
// Latin, Greek, Cyrillic, Armenian, Georgian and Osage ranges), never
// changing the byte length and never reading past the terminating zero, also
// when the text ends inside a sequence. The table is the whole rule, not the
// Unicode mapping: names built with it match the agent's only when both use
// it. Stateless; any thread.
#pragma once

#include <string>

class SqlConvert {
 public:
  // text, lower-cased in place (null or empty returned as is).
  static unsigned char* StrToLwrExt(unsigned char* text);
  // A lower-cased copy.
  static std::string ToLower(const std::string& text);
  // Lower-cases by the "de" locale, or the classic one where "de" is missing.
  static void ToLowerCase(std::wstring& text);
};
