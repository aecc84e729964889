// The catalogue of message classes built from messages/catalogue.def: for
// each class its module, number, tag and field schema. Built once on first
// use (a function-local static) and read-only afterwards, so any thread may
// read it. No locks of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class WQMessageBase;

enum class EWQFieldKind : uint8_t {
  kInt64,
  kString,
  kObject,
  kListInt,
  kListUInt,
  kListLongLong,
  kListULong,
  kListString,
  kListObject,
};

// One field of a class schema.
struct WQFieldInfo {
  uint32_t ordinal;  // position in the field list, from 1
  uint32_t index;    // schema index
  uint32_t hash;     // 24-bit hash of the field name
  EWQFieldKind kind;
  const char* name;      // the field name, also its XML name
  uint32_t childModule;  // class of a nested object or list item; 0 otherwise
  uint32_t childNumber;
};

// One message class.
struct WQClassInfo {
  const char* nameSpace;      // "Indexing"
  const char* name;           // "StreamInfo"
  std::string qualifiedName;  // "Indexing::StreamInfo"
  std::string elementName;    // "Indexing_StreamInfo", the root element of its XML
  uint32_t module;
  uint32_t number;
  uint32_t classValue;  // low 24 bits of the tag
  uint32_t tag;
  const char* given;  // what peers fixed (see catalogue.def)
  std::vector<WQFieldInfo> fields;  // by ordinal
  WQMessageBase* (*make)();         // a new object of the generated class
};

namespace WQCatalogue {

// Every class, in table order.
const std::vector<WQClassInfo>& Classes();

// nullptr when the catalogue has no such class.
const WQClassInfo* Find(uint32_t module, uint32_t number);
const WQClassInfo* FindByTag(uint32_t tag);
const WQClassInfo* FindByElementName(std::string_view elementName);

// The field of `cls` with this name hash, or nullptr.
const WQFieldInfo* FindField(const WQClassInfo& cls, uint32_t hash);

}  // namespace WQCatalogue

// The hash of a field name of our own: 32-bit FNV-1a folded to 24 bits.
constexpr uint32_t WQFieldNameHash(std::string_view name) {
  uint32_t h = 0x811c9dc5u;
  for (char c : name) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x01000193u;
  }
  return ((h >> 24) ^ h) & 0xffffffu;
}
