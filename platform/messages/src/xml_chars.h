// The characters XML 1.0 allows in a document (tab, line feed, carriage
// return, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF), checked on the
// UTF-8 bytes of a value or a text and on the character references of XML
// text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wqxml {

bool IsXmlChar(uint32_t codePoint);

// The offset of the first character of text that XML 1.0 forbids: a control
// character other than tab, line feed and carriage return, or the UTF-8 form
// of a surrogate, of U+FFFE or U+FFFF, or of a code point above U+10FFFF.
// npos when there is none.
size_t FindForbiddenChar(std::string_view text);

// Checks every character reference ("&#n;", "&#xh;") of XML text: each must
// be well formed and name a character XML 1.0 allows. The markup is not
// parsed, so "&#" in a comment or CDATA section counts too (messages carry
// neither; skipping them would let an attribute value hide a reference).
// On failure `why` says what and names the reference.
bool CharacterReferencesAllowed(std::string_view text, std::string& why);

}  // namespace wqxml
