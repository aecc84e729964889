// The catalogue's lookup tables, built from the rows of catalogue.def.
#include "messages/catalogue.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "messages/message_classes.h"

namespace {

// One constant per field name, so that a field row naming an unknown name
// does not compile and one name always gives one hash.
namespace names {
#define LM_NAME(name, hash) constexpr uint32_t name = hash;
// The hash comes from the spelling of the name, so renaming such a field changes the key it is
// found by; an LM_NAME row keeps the number written in the table.
#define LM_NAME_OWN(name) constexpr uint32_t name = WQFieldNameHash(#name);
#define LM_CLASS(ns, cls, mod, number, classValue, given)
#define LM_FIELD(ordinal, index, name, kind)
#define LM_OBJECT(ordinal, index, name, childNs, childCls)
#define LM_OBJECT_LIST(ordinal, index, name, childNs, childCls)
#include "messages/catalogue.def"
#undef LM_NAME
#undef LM_NAME_OWN
#undef LM_CLASS
#undef LM_FIELD
#undef LM_OBJECT
#undef LM_OBJECT_LIST
}  // namespace names

// A class row, or a field row of the class row before it.
struct Row {
  // Tells Build which half of the row is filled. A field row never sets it, so it keeps this
  // default and the class members stay null or 0.
  bool isClass = false;
  const char* nameSpace = nullptr;
  const char* name = nullptr;
  uint32_t module = 0;
  uint32_t number = 0;
  uint32_t classValue = 0;
  const char* given = nullptr;
  WQMessageBase* (*make)() = nullptr;
  WQFieldInfo field{};
};

// Gives every class a function of one common type, so that a row can hold its address and create
// the object without naming the class. The caller owns the result.
template <typename T>
WQMessageBase* Make() {
  return new T();
}

// The second expansion of the table. Rows keep the order of the .def file, which Build relies on.
// A nested class is named through its generated kModule and kNumber, so a row naming a class that
// does not exist does not compile.
const Row kRows[] = {
#define LM_NAME(name, hash)
#define LM_NAME_OWN(name)
#define LM_CLASS(ns, cls, mod, num, value, givenText)                                      \
  {.isClass = true, .nameSpace = #ns, .name = #cls, .module = mod, .number = num,          \
   .classValue = value, .given = givenText, .make = &Make<ns::cls>},
#define LM_FIELD(o, i, fieldName, kind)                                                     \
  {.field = {o, i, names::fieldName, EWQFieldKind::k##kind, #fieldName, 0, 0}},
#define LM_OBJECT(o, i, fieldName, childNs, childCls)                                       \
  {.field = {o, i, names::fieldName, EWQFieldKind::kObject, #fieldName,                   \
             childNs::childCls::kModule, childNs::childCls::kNumber}},
#define LM_OBJECT_LIST(o, i, fieldName, childNs, childCls)                                  \
  {.field = {o, i, names::fieldName, EWQFieldKind::kListObject, #fieldName,               \
             childNs::childCls::kModule, childNs::childCls::kNumber}},
#include "messages/catalogue.def"
#undef LM_NAME
#undef LM_NAME_OWN
#undef LM_CLASS
#undef LM_FIELD
#undef LM_OBJECT
#undef LM_OBJECT_LIST
};

// The module fills the upper 32 bits, so two different pairs never share a key: module 2, number 5
// gives 0x0000000200000005.
uint64_t Key(uint32_t module, uint32_t number) { return (uint64_t{module} << 32) | number; }

// Element names are looked up as the parser hands them over, without
// making a string of each.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// The maps hold positions in classes, not pointers, so they stay right while the vector grows.
struct Tables {
  std::vector<WQClassInfo> classes;
  std::unordered_map<uint64_t, size_t> byModuleNumber;
  std::unordered_map<uint32_t, size_t> byTag;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> byElement;
};

// Field rows go to the class pushed last, so a class row must come before its fields and the first
// row must be a class.
Tables Build() {
  Tables t;
  for (const Row& row : kRows) {
    if (row.isClass) {
      WQClassInfo cls;
      cls.nameSpace = row.nameSpace;
      cls.name = row.name;
      cls.qualifiedName = std::string(row.nameSpace) + "::" + row.name;
      cls.elementName = std::string(row.nameSpace) + "_" + row.name;
      cls.module = row.module;
      cls.number = row.number;
      cls.classValue = row.classValue;
      // Module 0x12 with class value 0x345 gives 0x12000345. The value is not masked here, so it
      // has to fit in 24 bits.
      cls.tag = (row.module << 24) | row.classValue;
      cls.given = row.given;
      cls.make = row.make;
      t.classes.push_back(std::move(cls));
    } else {
      t.classes.back().fields.push_back(row.field);
    }
  }
  // Later duplicates are left out of the lookups; the catalogue tests find them.
  for (size_t i = 0; i < t.classes.size(); ++i) {
    const WQClassInfo& cls = t.classes[i];
    // emplace leaves an existing entry alone, which makes the first row win; assigning through []
    // would let the last one win.
    t.byModuleNumber.emplace(Key(cls.module, cls.number), i);
    t.byTag.emplace(cls.tag, i);
    t.byElement.emplace(cls.elementName, i);
  }
  return t;
}

const Tables& Get() {
  // Threads that arrive during the first call wait for Build to finish. Build must not use the
  // lookups below, since re-entering this initialisation is undefined.
  static const Tables tables = Build();
  return tables;
}

// The map must be one of those in Get(), because the position found is applied to Get().classes.
template <typename Map, typename K>
const WQClassInfo* Lookup(const Map& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &Get().classes[it->second];
}

}  // namespace

namespace WQCatalogue {

const std::vector<WQClassInfo>& Classes() { return Get().classes; }

const WQClassInfo* Find(uint32_t module, uint32_t number) {
  return Lookup(Get().byModuleNumber, Key(module, number));
}

const WQClassInfo* FindByTag(uint32_t tag) { return Lookup(Get().byTag, tag); }

const WQClassInfo* FindByElementName(std::string_view elementName) {
  return Lookup(Get().byElement, elementName);
}

const WQFieldInfo* FindField(const WQClassInfo& cls, uint32_t hash) {
  // A linear search in row order; should two fields share a hash, the earlier one is returned.
  for (const WQFieldInfo& field : cls.fields) {
    if (field.hash == hash) return &field;
  }
  return nullptr;
}

}  // namespace WQCatalogue
