// WQReadXmlTree: XML text that is not one message (a document that puts
// several records' texts together under elements of its own) read into a
// tree of elements, with the checks and parser of the message library: a
// character XML 1.0 does not allow is refused, no entity is expanded,
// nesting stops at kWQMaxNesting. Each element keeps its own compact XML
// text, so a record's part can be read again with unserialize. Stateless;
// any thread. No locks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messages/wq_message_base.h"

struct WQXmlElement {
  std::string name;
  // In document order, character references decoded.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<WQXmlElement> children;  // child elements in document order
  bool hasText = false;                // character data among the children
  std::string xml;                     // this element as compact XML, no declaration

  // The value of the attribute called name, or null.
  const std::string* Attribute(std::string_view attributeName) const;
};

// Fills root from text. kWQXmlOk, kWQXmlBadText (not well-formed, not one
// root element, a forbidden character) or kWQXmlTooDeep; whyNot, when
// given, receives the reason of a failure.
int WQReadXmlTree(const std::string& text, WQXmlElement& root, std::string* whyNot = nullptr);
