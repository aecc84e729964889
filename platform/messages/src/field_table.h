// The field storage of one message, shared by the accessors
// (wq_message_base.cpp) and the XML codec (xml_codec.cpp). Internal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "messages/catalogue.h"
#include "messages/wq_message_base.h"

// Owns one nested object; copies are deep and keep the object's class.
struct WQChild {
  WQChild() = default;
  WQChild(const WQChild& other);
  WQChild& operator=(const WQChild& other);
  ~WQChild() { delete ptr; }

  WQMessageBase* ptr = nullptr;
};

// The alternatives are in the order of EWQFieldKind, so that the variant's
// index is the field's kind.
using WQFieldValue =
    std::variant<int64_t, std::string, WQChild, std::vector<int>, std::vector<unsigned int>,
                 std::vector<long long>, std::vector<unsigned long>, std::vector<std::string>,
                 std::vector<WQMessageBase>>;

struct WQField {
  uint32_t ordinal = 0;  // as the schema or the first write gave them
  uint32_t index = 0;
  bool assigned = false;  // written by a setter or read from XML
  WQFieldValue value;

  EWQFieldKind Kind() const { return static_cast<EWQFieldKind>(value.index()); }
  // Integers count once assigned; strings and lists also once non-empty
  // (written through a reference getter); objects once present.
  bool IsSet() const;
};

struct WQFieldTable {
  std::map<uint32_t, WQField> byHash;  // key: the field's name hash
};

// The library's own way in to a message's private parts.
struct WQMessageAccess {
  static WQFieldTable& Fields(WQMessageBase& message) { return *message.fields_; }
  static const WQFieldTable& Fields(const WQMessageBase& message) { return *message.fields_; }
  static const WQClassInfo* Class(const WQMessageBase& message) { return message.class_; }
};

// A new object of the generated class for (module, number), or a plain
// WQMessageBase for a class the catalogue does not know.
WQMessageBase* WQMakeMessage(uint32_t module, uint32_t number);

// A new deep copy of `message` of its generated class.
WQMessageBase* WQCloneMessage(const WQMessageBase& message);

// A field value of `kind`, empty.
WQFieldValue WQEmptyValue(EWQFieldKind kind);
