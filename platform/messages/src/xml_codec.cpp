// The XML form of messages: WQMessageBase::serialize, unserialize and
// AsString, XMLDecoder, and the element tree of WQReadXmlTree. The only user
// of pugixml.
//
// Layout: the root element is named after the class ("Indexing_StreamInfo");
// integer and string fields are its attributes; a nested object is a child
// element named after its field that holds the object's own fields; a list
// is a child element named after its field that holds one <item v="..."/>
// per value, or one element named after the item class per object. Fields
// of an uncatalogued class are named "f" and their hash in hex.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <pugixml.hpp>

#include "field_table.h"
#include "messages/wq_message_base.h"
#include "messages/xml_decoder.h"
#include "messages/xml_tree.h"
#include "xml_chars.h"

namespace {

// Encode puts this in front of the text itself on both writing paths; the document path passes
// format_no_declaration so that pugixml does not add a second one.
constexpr const char kDeclaration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
constexpr const char kItem[] = "item";
constexpr const char kItemValue[] = "v";
// Attribute values are kept exactly as written: no whitespace or end-of-line
// conversion, only character references decoded.
constexpr unsigned kParseOptions = pugi::parse_escapes;

// Appends, so a declaration already in the string stays in front. It keeps a reference, so the
// string must outlive the writer.
struct StringWriter : pugi::xml_writer {
  explicit StringWriter(std::string& out) : out(out) {}
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
  std::string& out;
};

// Names the root element and the items of an object list; a single nested object is named after
// its field instead. An uncatalogued module 5, number 12 gives Unknown_5_12.
std::string ElementName(const WQMessageBase& message) {
  const WQClassInfo* cls = WQMessageAccess::Class(message);
  if (cls) return cls->elementName;
  return "Unknown_" + std::to_string(message.getModule()) + "_" +
         std::to_string(message.getNumber());
}

std::string FieldName(const WQFieldInfo* info, uint32_t hash) {
  if (info) return info->name;
  char text[16];
  // A hash of 0x1a2b gives f1a2b. The longest result is the f, eight hex digits and the end byte,
  // ten bytes in all, so the buffer is large enough.
  std::snprintf(text, sizeof(text), "f%x", hash);
  return text;
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The result of writing a string value: a NUL byte cannot be carried, and a
// character XML 1.0 forbids would make the text one that parsers refuse.
int WritableString(const std::string& text) {
  // NUL is tested first because FindForbiddenChar would report it too, and the result would be
  // kWQXmlForbiddenChar instead of kWQXmlUnwritable. Values go to pugixml as C strings, which
  // would end at the NUL.
  if (HasNul(text)) return kWQXmlUnwritable;
  if (wqxml::FindForbiddenChar(text) != std::string_view::npos) return kWQXmlForbiddenChar;
  return kWQXmlOk;
}

// A null info means there is no schema to compare with, so a child of any class passes.
bool SameClass(const WQMessageBase& message, const WQFieldInfo* info) {
  return !info || (message.getModule() == info->childModule &&
                   message.getNumber() == info->childNumber);
}

// ---- encoding -----------------------------------------------------------------

int EncodeFields(const WQMessageBase& message, pugi::xml_node node, int depth);

template <typename T>
void EncodeScalarList(const std::vector<T>& values, pugi::xml_node list) {
  for (const T& value : values) {
    list.append_child(kItem).append_attribute(kItemValue).set_value(std::to_string(value).c_str());
  }
}

// Callers pass only fields for which IsSet is true; for an object field that guarantees that the
// child pointer dereferenced below is not null. A failure code goes straight up to Encode, which
// then drops the half-built document.
int EncodeField(const WQField& field, const WQFieldInfo* info, uint32_t hash, pugi::xml_node node,
                int depth) {
  const std::string name = FieldName(info, hash);
  switch (field.Kind()) {
    case EWQFieldKind::kInt64:
      node.append_attribute(name.c_str())
          .set_value(std::to_string(std::get<int64_t>(field.value)).c_str());
      return kWQXmlOk;
    case EWQFieldKind::kString: {
      const std::string& text = std::get<std::string>(field.value);
      if (int rc = WritableString(text); rc != kWQXmlOk) return rc;
      node.append_attribute(name.c_str()).set_value(text.c_str());
      return kWQXmlOk;
    }
    case EWQFieldKind::kObject: {
      const WQMessageBase& child = *std::get<WQChild>(field.value).ptr;
      if (!SameClass(child, info)) return kWQXmlUnwritable;
      return EncodeFields(child, node.append_child(name.c_str()), depth + 1);
    }
    case EWQFieldKind::kListInt:
      EncodeScalarList(std::get<std::vector<int>>(field.value), node.append_child(name.c_str()));
      return kWQXmlOk;
    case EWQFieldKind::kListUInt:
      EncodeScalarList(std::get<std::vector<unsigned int>>(field.value),
                       node.append_child(name.c_str()));
      return kWQXmlOk;
    case EWQFieldKind::kListLongLong:
      EncodeScalarList(std::get<std::vector<long long>>(field.value),
                       node.append_child(name.c_str()));
      return kWQXmlOk;
    case EWQFieldKind::kListULong:
      EncodeScalarList(std::get<std::vector<unsigned long>>(field.value),
                       node.append_child(name.c_str()));
      return kWQXmlOk;
    case EWQFieldKind::kListString: {
      pugi::xml_node list = node.append_child(name.c_str());
      for (const std::string& text : std::get<std::vector<std::string>>(field.value)) {
        if (int rc = WritableString(text); rc != kWQXmlOk) return rc;
        list.append_child(kItem).append_attribute(kItemValue).set_value(text.c_str());
      }
      return kWQXmlOk;
    }
    case EWQFieldKind::kListObject: {
      pugi::xml_node list = node.append_child(name.c_str());
      for (const WQMessageBase& item : std::get<std::vector<WQMessageBase>>(field.value)) {
        if (!SameClass(item, info)) return kWQXmlUnwritable;
        // depth counts messages, not elements: the list's own element adds nothing, and each item
        // is one level below the message that holds the list.
        int rc = EncodeFields(item, list.append_child(ElementName(item).c_str()), depth + 1);
        if (rc != kWQXmlOk) return rc;
      }
      return kWQXmlOk;
    }
  }
  return kWQXmlUnwritable;
}

// Unset fields are left out of the XML, not written empty. ForEachSetField makes the same
// selection in the same order, and the two must change together, or the indented and unindented
// forms of a message would differ in field order.
int EncodeFields(const WQMessageBase& message, pugi::xml_node node, int depth) {
  if (depth > kWQMaxNesting) return kWQXmlTooDeep;
  const WQFieldTable& table = WQMessageAccess::Fields(message);
  const WQClassInfo* cls = WQMessageAccess::Class(message);
  if (cls) {
    for (const WQFieldInfo& info : cls->fields) {
      auto it = table.byHash.find(info.hash);
      if (it == table.byHash.end() || !it->second.IsSet()) continue;
      int rc = EncodeField(it->second, &info, info.hash, node, depth);
      if (rc != kWQXmlOk) return rc;
    }
    return kWQXmlOk;
  }
  // Sorting by ordinal and then hash makes the output independent of the table's own order. Fields
  // that share an ordinal still have a fixed place: ordinal 0 with hash 0x10 comes before ordinal
  // 0 with hash 0x20.
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (ordinal, hash)
  for (const auto& [hash, field] : table.byHash) {
    if (field.IsSet()) order.emplace_back(field.ordinal, hash);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [ordinal, hash] : order) {
    int rc = EncodeField(table.byHash.at(hash), nullptr, hash, node, depth);
    if (rc != kWQXmlOk) return rc;
  }
  return kWQXmlOk;
}

// ---- direct writing -------------------------------------------------------------
// The unindented form written straight into the text, byte for byte what the
// document's own writer makes of the same fields (attribute values escaped
// as it escapes them), without building a document. A field it cannot write
// makes it give up; the document path then finds and reports the failure.

void AppendNumber(std::string& out, long long value) {
  // The longest values, -9223372036854775808 here and 18446744073709551615 in the unsigned
  // overload, take 20 characters each, so to_chars has room enough and ec needs no test.
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

void AppendNumber(std::string& out, unsigned long long value) {
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

// Copies runs of plain characters in one piece: from marks the first character not yet written,
// and a run is flushed when a character needs escaping. For a&b the loop writes a and the entity,
// and the last append writes b.
void AppendAttributeValue(std::string& out, const std::string& text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* entity = nullptr;
    switch (c) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '"': entity = "&quot;"; break;
      default:
        // This continue belongs to the for loop, so a plain character just lengthens the current
        // run. A control character falls through with entity still null and gets the numeric form.
        if (c >= 32) continue;
    }
    out.append(text, from, i - from);
    if (entity != nullptr) {
      out += entity;
    } else {
      // Two digits are written in each case, so a tab, which is 9, becomes &#09;. Two are enough
      // because c is below 32 here.
      const char reference[] = {'&', '#', static_cast<char>('0' + c / 10),
                                static_cast<char>('0' + c % 10), ';'};
      out.append(reference, sizeof reference);
    }
    from = i + 1;
  }
  out.append(text, from, std::string::npos);
}

void AppendAttribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendAttributeValue(out, value);
  out += '"';
}

bool WriteMessage(const WQMessageBase& message, const std::string& element, std::string& out,
                  int depth);

template <typename T>
void WriteScalarList(const std::vector<T>& values, std::string& out) {
  for (const T& value : values) {
    out += "<item v=\"";
    // Widening to one of two types picks an AppendNumber overload without ambiguity for each of
    // the element types.
    if constexpr (std::is_signed_v<T>) {
      AppendNumber(out, static_cast<long long>(value));
    } else {
      AppendNumber(out, static_cast<unsigned long long>(value));
    }
    out += "\"/>";
  }
}

// The child element of an object or list field (nothing for a scalar).
bool WriteChild(const WQField& field, const WQFieldInfo* info, const std::string& name,
                std::string& out, int depth) {
  switch (field.Kind()) {
    case EWQFieldKind::kInt64:
    case EWQFieldKind::kString:
      return true;
    case EWQFieldKind::kObject: {
      const WQMessageBase& child = *std::get<WQChild>(field.value).ptr;
      return SameClass(child, info) && WriteMessage(child, name, out, depth + 1);
    }
    default:
      break;
  }
  // Only lists get this far. open and body are kept so that an element that receives no items can
  // be turned into the short form at the end.
  const size_t open = out.size();
  out += '<';
  out += name;
  out += '>';
  const size_t body = out.size();
  switch (field.Kind()) {
    case EWQFieldKind::kListInt:
      WriteScalarList(std::get<std::vector<int>>(field.value), out);
      break;
    case EWQFieldKind::kListUInt:
      WriteScalarList(std::get<std::vector<unsigned int>>(field.value), out);
      break;
    case EWQFieldKind::kListLongLong:
      WriteScalarList(std::get<std::vector<long long>>(field.value), out);
      break;
    case EWQFieldKind::kListULong:
      WriteScalarList(std::get<std::vector<unsigned long>>(field.value), out);
      break;
    case EWQFieldKind::kListString:
      for (const std::string& text : std::get<std::vector<std::string>>(field.value)) {
        // Returning false leaves partial text in out; Encode clears it before it turns to the
        // document path.
        if (WritableString(text) != kWQXmlOk) return false;
        out += "<item";
        AppendAttribute(out, kItemValue, text);
        out += "/>";
      }
      break;
    case EWQFieldKind::kListObject:
      for (const WQMessageBase& item : std::get<std::vector<WQMessageBase>>(field.value)) {
        if (!SameClass(item, info) || !WriteMessage(item, ElementName(item), out, depth + 1))
          return false;
      }
      break;
    default:
      return false;
  }
  // Nothing followed the opening tag, so its closing bracket is cut off and the short form
  // written. With open at 10 and the name ids, body is 15; the resize to 14 leaves the bracket and
  // the name, ready for the slash and bracket.
  if (out.size() == body) {
    out.resize(open + 1 + name.size());
    out += "/>";
  } else {
    out += "</";
    out += name;
    out += '>';
  }
  return true;
}

// The set fields of message in the order the document path writes them.
template <typename Visit>
void ForEachSetField(const WQMessageBase& message, Visit visit) {
  // visit has no way to stop the walk, so a caller that has failed must ignore the remaining calls
  // itself, as WriteMessage does with ok.
  const WQFieldTable& table = WQMessageAccess::Fields(message);
  if (const WQClassInfo* cls = WQMessageAccess::Class(message)) {
    for (const WQFieldInfo& info : cls->fields) {
      auto it = table.byHash.find(info.hash);
      if (it != table.byHash.end() && it->second.IsSet()) visit(it->second, &info, info.hash);
    }
    return;
  }
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (ordinal, hash)
  for (const auto& [hash, field] : table.byHash) {
    if (field.IsSet()) order.emplace_back(field.ordinal, hash);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [ordinal, hash] : order) visit(table.byHash.at(hash), nullptr, hash);
}

// Goes over the fields twice, because attributes must all be written before the opening tag is
// closed, wherever scalars stand in the schema. The first pass writes them and notes whether an
// object or list is set; the second writes those through WriteChild, which passes over the
// scalars.
bool WriteMessage(const WQMessageBase& message, const std::string& element, std::string& out,
                  int depth) {
  if (depth > kWQMaxNesting) return false;
  out += '<';
  out += element;
  bool ok = true;
  bool children = false;
  ForEachSetField(message, [&](const WQField& field, const WQFieldInfo* info, uint32_t hash) {
    if (!ok) return;
    const EWQFieldKind kind = field.Kind();
    if (kind == EWQFieldKind::kInt64) {
      out += ' ';
      out += FieldName(info, hash);
      out += "=\"";
      AppendNumber(out, static_cast<long long>(std::get<int64_t>(field.value)));
      out += '"';
    } else if (kind == EWQFieldKind::kString) {
      const std::string& text = std::get<std::string>(field.value);
      ok = WritableString(text) == kWQXmlOk;
      if (ok) AppendAttribute(out, FieldName(info, hash).c_str(), text);
    } else {
      children = true;
    }
  });
  if (!ok) return false;
  if (!children) {
    out += "/>";
    return true;
  }
  out += '>';
  ForEachSetField(message, [&](const WQField& field, const WQFieldInfo* info, uint32_t hash) {
    if (ok) ok = WriteChild(field, info, FieldName(info, hash), out, depth);
  });
  if (!ok) return false;
  out += "</";
  out += element;
  out += '>';
  return true;
}

// The unindented form is tried directly first. If that fails, the document path runs to find the
// result code, since WriteMessage can only say false. The indented form goes to the document path
// at once. out is empty when the result is not kWQXmlOk.
int Encode(const WQMessageBase& message, std::string& out, bool indent, bool declaration) {
  out.clear();
  if (!indent) {
    if (declaration) out = kDeclaration;
    // The root is level 1 here, in EncodeFields and in decoding, so the nesting that can be
    // written for a catalogued message can also be read back.
    if (WriteMessage(message, ElementName(message), out, 1)) return kWQXmlOk;
    out.clear();
  }
  pugi::xml_document doc;
  int rc = EncodeFields(message, doc.append_child(ElementName(message).c_str()), 1);
  if (rc != kWQXmlOk) return rc;
  if (declaration) {
    out = kDeclaration;
    if (indent) out += '\n';
  }
  StringWriter writer(out);
  unsigned format = pugi::format_no_declaration | (indent ? pugi::format_indent : pugi::format_raw);
  doc.save(writer, "  ", format, pugi::encoding_utf8);
  return kWQXmlOk;
}

// ---- decoding -----------------------------------------------------------------

template <typename T>
bool ParseNumber(const char* text, T& value) {
  const char* end = text + std::strlen(text);
  if (text == end) return false;
  auto [stop, ec] = std::from_chars(text, end, value);
  // The whole text must be the number. from_chars skips no leading whitespace and takes no plus
  // sign, and with 5x it stops before the end. A minus sign fails for the unsigned types, and a
  // value too large for T gives an error in ec.
  return ec == std::errc() && stop == end;
}

// The field called name. Fields are mostly written in schema order, so the
// search starts after the field found last (next) and wraps around.
const WQFieldInfo* FieldByName(const WQClassInfo& cls, const char* name, size_t& next) {
  // With four fields and the last match at position 1, next is 2 and the search tries 2, 3, 0, 1.
  // After a match on the last field next equals count, and the modulo brings it back to 0. With no
  // fields the loop body, and so the modulo, is not reached.
  const size_t count = cls.fields.size();
  for (size_t n = 0; n < count; ++n) {
    const size_t at = (next + n) % count;
    if (std::strcmp(cls.fields[at].name, name) == 0) {
      next = at + 1;
      return &cls.fields[at];
    }
  }
  return nullptr;
}

// Carries the outcome of one read. A step that fails sets status and why and returns false or
// null, and its callers pass that straight up, so the first failure is the one reported. Tables
// and lists are filled in place and may be half filled after a failure; the entry points discard
// them.
class Decoder {
 public:
  int status = kWQXmlOk;
  std::string why;

  // Reads the attributes and child elements of `node` as fields of `cls`.
  bool Fields(const pugi::xml_node& node, const WQClassInfo& cls, WQFieldTable& table,
              int depth) {
    if (depth > kWQMaxNesting) return Fail(kWQXmlTooDeep, "nested too deep", node.name());
    // Shared by attributes and child elements, so the search for the first child starts after the
    // last attribute found.
    size_t next = 0;
    for (const pugi::xml_attribute& attr : node.attributes()) {
      const WQFieldInfo* info = FieldByName(cls, attr.name(), next);
      if (!info) return Fail(kWQXmlBadField, "unknown field", attr.name());
      // The field is added before its value is parsed, so a repeated name is refused whatever its
      // value.
      WQField* field = Add(table, *info, attr.name());
      if (!field) return false;
      if (info->kind == EWQFieldKind::kInt64) {
        if (!ParseNumber(attr.value(), std::get<int64_t>(field->value))) {
          return Fail(kWQXmlBadField, "not a 64-bit integer", attr.name());
        }
      } else if (info->kind == EWQFieldKind::kString) {
        std::get<std::string>(field->value) = attr.value();
      } else {
        return Fail(kWQXmlBadField, "an object or list written as a value", attr.name());
      }
    }
    for (const pugi::xml_node& child : node.children()) {
      // Under kParseOptions the parser drops text made up of whitespace alone, which is why the
      // indented form can be read back. Text that arrives here holds something else.
      if (child.type() != pugi::node_element) {
        return Fail(kWQXmlBadField, "text where fields belong", node.name());
      }
      const WQFieldInfo* info = FieldByName(cls, child.name(), next);
      if (!info) return Fail(kWQXmlBadField, "unknown field", child.name());
      if (info->kind == EWQFieldKind::kInt64 || info->kind == EWQFieldKind::kString) {
        return Fail(kWQXmlBadField, "a value written as an element", child.name());
      }
      WQField* field = Add(table, *info, child.name());
      if (!field) return false;
      if (!(info->kind == EWQFieldKind::kObject ? Object(child, *info, *field, depth)
                                                 : List(child, *info, *field, depth))) {
        return false;
      }
    }
    return true;
  }

  bool Fail(int code, const char* what, const char* where) {
    status = code;
    why = std::string(what) + " [" + where + "]";
    return false;
  }

 private:
  // The mark is set for each field the XML names, so an empty attribute or an empty list element
  // is read back as a set field. emplace leaves an existing entry alone, which is how a repeated
  // name is noticed.
  WQField* Add(WQFieldTable& table, const WQFieldInfo& info, const char* name) {
    WQField field;
    field.ordinal = info.ordinal;
    field.index = info.index;
    field.assigned = true;
    field.value = WQEmptyValue(info.kind);
    auto [it, added] = table.byHash.emplace(info.hash, std::move(field));
    if (!added) {
      Fail(kWQXmlBadField, "field given twice", name);
      return nullptr;
    }
    return &it->second;
  }

  // Without a class there are no field names to match the child's content against, so the read
  // fails here even if the child element is empty.
  const WQClassInfo* ChildClass(const WQFieldInfo& info) {
    const WQClassInfo* cls = WQCatalogue::Find(info.childModule, info.childNumber);
    if (!cls) Fail(kWQXmlBadField, "the field's class is not catalogued", info.name);
    return cls;
  }

  bool Object(const pugi::xml_node& node, const WQFieldInfo& info, WQField& field, int depth) {
    const WQClassInfo* cls = ChildClass(info);
    if (!cls) return false;
    WQChild& child = std::get<WQChild>(field.value);
    // The child is stored in its field before it is filled, so after a failure below it still
    // belongs to the table that is being discarded.
    child.ptr = cls->make();
    return Fields(node, *cls, WQMessageAccess::Fields(*child.ptr), depth + 1);
  }

  bool List(const pugi::xml_node& node, const WQFieldInfo& info, WQField& field, int depth) {
    if (node.first_attribute()) return Fail(kWQXmlBadField, "attributes on a list", node.name());
    switch (info.kind) {
      case EWQFieldKind::kListInt:
        return Values(node, std::get<std::vector<int>>(field.value));
      case EWQFieldKind::kListUInt:
        return Values(node, std::get<std::vector<unsigned int>>(field.value));
      case EWQFieldKind::kListLongLong:
        return Values(node, std::get<std::vector<long long>>(field.value));
      case EWQFieldKind::kListULong:
        return Values(node, std::get<std::vector<unsigned long>>(field.value));
      case EWQFieldKind::kListString:
        return Values(node, std::get<std::vector<std::string>>(field.value));
      case EWQFieldKind::kListObject:
        return Objects(node, info, std::get<std::vector<WQMessageBase>>(field.value), depth);
      default:
        return Fail(kWQXmlBadField, "not a list", node.name());
    }
  }

  // One <item v="..."/> per value; the item must carry nothing else.
  const char* ItemValue(const pugi::xml_node& item, const pugi::xml_node& list) {
    // A null result means a failure that has already been recorded; an empty value comes back as
    // an empty string. The text belongs to the parsed document and lasts only as long as that
    // does.
    pugi::xml_attribute value = item.first_attribute();
    if (item.type() != pugi::node_element || std::strcmp(item.name(), kItem) != 0 || !value ||
        std::strcmp(value.name(), kItemValue) != 0 || value.next_attribute() ||
        item.first_child()) {
      Fail(kWQXmlBadField, "malformed list item", list.name());
      return nullptr;
    }
    return value.value();
  }

  template <typename T>
  bool Values(const pugi::xml_node& list, std::vector<T>& out) {
    for (const pugi::xml_node& item : list.children()) {
      const char* text = ItemValue(item, list);
      if (!text) return false;
      if constexpr (std::is_same_v<T, std::string>) {
        out.emplace_back(text);
      } else {
        T value{};
        if (!ParseNumber(text, value)) {
          return Fail(kWQXmlBadField, "list item out of range or not a number", list.name());
        }
        out.push_back(value);
      }
    }
    return true;
  }

  bool Objects(const pugi::xml_node& list, const WQFieldInfo& info, std::vector<WQMessageBase>& out,
               int depth) {
    const WQClassInfo* cls = ChildClass(info);
    if (!cls) return false;
    // Makes room for all child nodes up front, so that messages already read are not relocated as
    // the list grows.
    out.reserve(static_cast<size_t>(std::distance(list.begin(), list.end())));
    for (const pugi::xml_node& item : list.children()) {
      if (item.type() != pugi::node_element || cls->elementName != item.name()) {
        return Fail(kWQXmlBadField, "list item of another class", list.name());
      }
      // Items are plain WQMessageBase objects, not results of make(). The constructor looks up the
      // class by module and number, so accessors still check them against the schema.
      out.emplace_back(cls->module, cls->number);
      if (!Fields(item, *cls, WQMessageAccess::Fields(out.back()), depth + 1)) return false;
    }
    return true;
  }
};

// Parses `text` and finds its one root element.
bool ParseRoot(const char* text, size_t length, pugi::xml_document& doc, pugi::xml_node& root,
               Decoder& decoder) {
  // The null test has to come before memchr. An empty text passes both and is refused further down
  // for want of a root element.
  if (!text || std::memchr(text, '\0', length)) {
    return decoder.Fail(kWQXmlBadText, "no text, or a NUL byte in it", "");
  }
  // The parser would take these and hand them on; a standard one refuses them.
  const std::string_view view(text, length);
  if (size_t at = wqxml::FindForbiddenChar(view); at != std::string_view::npos) {
    char where[48];
    std::snprintf(where, sizeof where, "byte 0x%02x at offset %zu",
                  static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
    return decoder.Fail(kWQXmlBadText, "a character XML 1.0 does not allow", where);
  }
  std::string why;
  // References are checked in the raw text because the parser decodes them, after which a
  // forbidden character would look like ordinary data. why already quotes the reference, so it is
  // stored without Fail, which would add brackets of its own.
  if (!wqxml::CharacterReferencesAllowed(view, why)) {
    decoder.status = kWQXmlBadText;
    decoder.why = why;
    return false;
  }
  pugi::xml_parse_result parsed = doc.load_buffer(text, length, kParseOptions, pugi::encoding_utf8);
  if (!parsed) return decoder.Fail(kWQXmlBadText, "not well-formed XML", parsed.description());
  // pugixml accepts several elements at the top level, so the sibling test is what refuses a
  // second root.
  root = doc.first_child();
  if (!root || root.type() != pugi::node_element || root.next_sibling()) {
    return decoder.Fail(kWQXmlBadText, "not exactly one root element", "");
  }
  return true;
}

int DecodeInto(WQMessageBase& message, const char* text, size_t length) {
  const WQClassInfo* cls = WQMessageAccess::Class(message);
  // Element and attribute names are matched through the schema, so an uncatalogued message can be
  // written but not read back.
  if (!cls) return kWQXmlNotCatalogued;
  Decoder decoder;
  pugi::xml_document doc;
  pugi::xml_node root;
  if (!ParseRoot(text, length, doc, root, decoder)) return decoder.status;
  if (cls->elementName != root.name()) return kWQXmlWrongClass;
  // Fields are read into a separate table and swapped in only when the whole text has been
  // accepted, so a failure leaves the message as it was. On success the old fields are replaced,
  // not merged: a field absent from the text is unset afterwards.
  WQFieldTable table;
  if (!decoder.Fields(root, *cls, table, 1)) return decoder.status;
  std::swap(WQMessageAccess::Fields(message), table);
  return kWQXmlOk;
}

// Counts each element as a level, so a list's own element uses one up here, unlike in
// Decoder::Fields.
bool ReadTree(const pugi::xml_node& node, WQXmlElement& element, int depth, Decoder& decoder) {
  if (depth > kWQMaxNesting) return decoder.Fail(kWQXmlTooDeep, "nested too deep", node.name());
  element.name = node.name();
  for (const pugi::xml_attribute& attr : node.attributes())
    element.attributes.emplace_back(attr.name(), attr.value());
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) {
      // The child is added first and filled in place. The reference passed on stays valid, because
      // the recursion adds only to that child's own vectors.
      element.children.emplace_back();
      if (!ReadTree(child, element.children.back(), depth + 1, decoder)) return false;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      element.hasText = true;
    }
  }
  // Prints the node with everything below it, so each element holds its complete text, and an
  // inner element is repeated in the text of each element around it.
  StringWriter writer(element.xml);
  node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return true;
}

}  // namespace

// The pointer reaches into attributes and lasts until that vector changes. Null means there is no
// such attribute, as opposed to an empty value. If a name occurs twice, the first one is returned.
const std::string* WQXmlElement::Attribute(std::string_view attributeName) const {
  for (const auto& [attrName, value] : attributes)
    if (attrName == attributeName) return &value;
  return nullptr;
}

int WQReadXmlTree(const std::string& text, WQXmlElement& root, std::string* whyNot) {
  root = WQXmlElement();
  Decoder decoder;
  pugi::xml_document doc;
  pugi::xml_node top;
  // The result of ReadTree is not needed: a failure has set decoder.status, which is tested next.
  if (ParseRoot(text.data(), text.size(), doc, top, decoder)) ReadTree(top, root, 1, decoder);
  if (decoder.status != kWQXmlOk) {
    // A failure partway down leaves a half-built tree, so the caller gets a blank root instead.
    // whyNot is written only on failure and otherwise keeps what it held.
    root = WQXmlElement();
    if (whyNot) *whyNot = decoder.why;
  }
  return decoder.status;
}

// The texts are string literals, so the pointer stays valid and must not be freed.
const char* WQXmlResultText(int result) {
  switch (result) {
    case kWQXmlOk: return "success";
    case kWQXmlBadText: return "not well-formed XML, or no root element";
    case kWQXmlWrongClass: return "the root names another class, or none known";
    case kWQXmlBadField: return "an unknown or repeated field, a wrong kind or a bad value";
    case kWQXmlTooDeep: return "nested too deep";
    case kWQXmlNotCatalogued: return "the class has no schema";
    case kWQXmlUnwritable: return "a string holds a NUL byte, or a child is of another class";
    case kWQXmlFileError: return "the file could not be read, or is too large";
    case kWQXmlForbiddenChar: return "a string holds a character XML 1.0 does not allow";
    default: return "unknown result";
  }
}

int WQMessageBase::serialize(std::string& out, bool indent) const {
  return Encode(*this, out, indent, true);
}

int WQMessageBase::unserialize(const std::string& text) {
  return DecodeInto(*this, text.data(), text.size());
}

int WQMessageBase::unserialize(const char* text) {
  // strlen may not be given a null pointer, so a null text goes on with length 0 and is refused by
  // the null test in ParseRoot, provided the message has a schema.
  return DecodeInto(*this, text, text ? std::strlen(text) : 0);
}

// Gives the XML on one line without the declaration; line feeds inside values are escaped. A
// message that cannot be written, such as one with a NUL byte in a string, gives its tag name and
// a note instead of an error.
std::string WQMessageBase::AsString() const {
  std::string text;
  if (Encode(*this, text, false, false) != kWQXmlOk) return getTagName() + " (not printable)";
  return text;
}

// The root element's name chooses the class, whereas unserialize needs a message of the right
// class to begin with. The caller owns the result. Null means failure, and only then is whyNot
// written, if it was given.
WQMessageBase* XMLDecoder::unSerialize(const std::string& text, std::string* whyNot) {
  Decoder decoder;
  pugi::xml_document doc;
  pugi::xml_node root;
  WQMessageBase* message = nullptr;
  if (ParseRoot(text.data(), text.size(), doc, root, decoder)) {
    const WQClassInfo* cls = WQCatalogue::FindByElementName(root.name());
    if (!cls) {
      decoder.Fail(kWQXmlWrongClass, "no catalogued class", root.name());
    } else {
      message = cls->make();
      // The fields go straight into the new message with no separate table, because a message that
      // fails is deleted whole.
      if (!decoder.Fields(root, *cls, WQMessageAccess::Fields(*message), 1)) {
        delete message;
        message = nullptr;
      }
    }
  }
  if (!message && whyNot) *whyNot = decoder.why;
  return message;
}
