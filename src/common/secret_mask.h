// Secrets in texts bound for a log line: the value of a "-jt" option (the
// job token of a command line) and the value of an XML attribute whose name
// ends in "Token". Each is replaced by "****"; the rest of the text is kept.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace I2::Utils {

// The mask every secret value is replaced by.
inline constexpr std::string_view kSecretMask = "****";

// text with the value after each "-jt" option (a word of its own, quoted or
// not, followed by blanks or "=") and the value of each attribute named "...Token" masked.
// A value runs to the next blank or double quote, or, when it opens with a
// quote (", ' or &quot;), to the matching one. Empty values stay empty.
std::string MaskSecrets(std::string_view text);

}  // namespace I2::Utils
