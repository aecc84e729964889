/*
 * Masks secret values in one pass over the text. MaskSecrets asks SecretAt at successive positions
 * whether a secret starts there; SecretAt recognises the option or attribute and finds the value's
 * bounds, using OptionValueEnd for options. Text between secrets is copied in pieces, so it stays
 * unchanged.
 */
#include "common/secret_mask.h"

#include <cctype>

namespace I2::Utils {

namespace {

constexpr std::string_view kOption = "-jt";
// Must stay in lower case, because EqualsNoCase lowers only its first argument.
constexpr std::string_view kTokenAttribute = "token=\"";
constexpr std::string_view kQuoteEntity = "&quot;";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// The end of the option value that starts at `at`.
size_t OptionValueEnd(std::string_view text, size_t at) {
  // `at` may equal text.size(), which compare accepts; the value is then empty. A quoted value
  // includes both its quotes, and one that is never closed runs to the end of the text.
  if (text.compare(at, kQuoteEntity.size(), kQuoteEntity) == 0) {
    size_t close = text.find(kQuoteEntity, at + kQuoteEntity.size());
    return close == std::string_view::npos ? text.size() : close + kQuoteEntity.size();
  }
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    size_t close = text.find(text[at], at + 1);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  size_t end = at;
  while (end < text.size() && !IsBlank(text[end]) && text[end] != '"') ++end;
  return end;
}

// Where the secret value of a "-jt" option or a token attribute found at
// `at` begins and ends; false when none is found there.
bool SecretAt(std::string_view text, size_t at, size_t& begin, size_t& end) {
  // A hyphen counts as a word character, so the "-jt" inside "--jt" or "a-jt" does not start an
  // option.
  const bool wordStart = at == 0 || !IsWordChar(text[at - 1]);
  if (wordStart && text.compare(at, kOption.size(), kOption) == 0) {
    size_t value = at + kOption.size();
    // A quoted option ("-jt" SECRET) ends with its closing quote.
    if (text.compare(value, kQuoteEntity.size(), kQuoteEntity) == 0) {
      value += kQuoteEntity.size();
    } else if (value < text.size() && (text[value] == '"' || text[value] == '\'')) {
      ++value;
    }
    if (value < text.size() && text[value] == '=') {
      ++value;
    } else {
      // Without "=" a blank must follow, so "-jtx" is not taken for the option.
      if (value >= text.size() || !IsBlank(text[value])) return false;
      while (value < text.size() && IsBlank(text[value])) ++value;
    }
    begin = value;
    end = OptionValueEnd(text, value);
    return true;
  }
  if (at > 0 && IsWordChar(text[at - 1]) &&
      EqualsNoCase(text.substr(at, kTokenAttribute.size()), kTokenAttribute)) {
    // begin lies after the opening quote and end on the closing one, so both quotes stay in the
    // output.
    begin = at + kTokenAttribute.size();
    size_t close = text.find('"', begin);
    end = close == std::string_view::npos ? text.size() : close;
    return true;
  }
  return false;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    size_t begin = 0, end = 0;
    if (!SecretAt(text, at, begin, end) || end == begin) continue;
    out.append(text.substr(copied, begin - copied));
    out.append(kSecretMask);
    // For "-jt abc -x" the value spans 4 to 7: "-jt " and the mask are written and copied becomes
    // 7. Setting at to 6 lets the loop's increment resume at 7, so the masked value is not scanned
    // again.
    copied = end;
    at = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace I2::Utils
