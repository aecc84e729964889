/*
 * Builds the value below zero digit by digit, checks before each step that it fits, and settles
 * the sign last; null text gives 0.
 */
#include "archive/decimal.h"

#include <cctype>
#include <limits>

namespace I2 {

int64_t ParseDecimal64(const char* text) {
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Accumulated as a negative number: its range holds the minimum.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    const int digit = *text - '0';
    // Division truncates toward zero: at -922337203685477580, digit 8 still fits and lands on the
    // minimum, digit 9 clamps.
    if (value < (kMin + digit) / 10) {
      value = kMin;
      while (std::isdigit(static_cast<unsigned char>(text[1]))) ++text;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

}  // namespace I2
