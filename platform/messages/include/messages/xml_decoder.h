// XMLDecoder: XML text to a new message object of the class the text's root
// element names. Stateless; any thread. No locks.
#pragma once

#include <string>

#include "messages/wq_message_base.h"

class XMLDecoder {
 public:
  // A new object of the generated class, owned by the caller; nullptr when
  // the text is not well-formed (a character XML 1.0 does not allow, raw or
  // as a character reference, counts as such), names a class the catalogue
  // does not know, or breaks the class's schema. `whyNot`, when given,
  // receives the reason.
  static WQMessageBase* unSerialize(const std::string& text, std::string* whyNot = nullptr);
};
