// WQMessageBase: construction, copies and the field accessors.
#include "messages/wq_message_base.h"

#include <cstdio>
#include <utility>

#include "field_table.h"

namespace {

// An ordinal or index that the call does not pass.
constexpr uint32_t kNotPassed = ~0u;

// Kinds the isSet test accepts: any.
constexpr int kAnyKind = -1;

// Scratch values handed out by refused reference getters.
template <typename T>
T& Scratch() {
  // There is one value per type and thread, blanked on each call so that nothing written through
  // an earlier refused reference is seen again. Two refused references of the same type on one
  // thread therefore name the same object, and the later refusal empties what the earlier caller
  // put there.
  thread_local T value;
  value = T();
  return value;
}

}  // namespace

// Copies the whole nested message, so that each WQChild owns its own object and the delete in
// operator= cannot touch another's.
WQChild::WQChild(const WQChild& other) : ptr(other.ptr ? WQCloneMessage(*other.ptr) : nullptr) {}

WQChild& WQChild::operator=(const WQChild& other) {
  if (this != &other) {
    // The clone is made before the old child is deleted: other may live somewhere inside the
    // message that ptr owns, and deleting first would destroy the source of the copy. It also
    // keeps the old child if cloning throws.
    WQMessageBase* copy = other.ptr ? WQCloneMessage(*other.ptr) : nullptr;
    delete ptr;
    ptr = copy;
  }
  return *this;
}

// An object field is set when it holds a child. Any other kind is set once it has been marked
// assigned, or when its string or list is non-empty; the second test covers values filled in
// through the reference getters, which leave the mark alone. An int64 has no empty(), so a 0
// counts only when it was assigned.
bool WQField::IsSet() const {
  if (Kind() == EWQFieldKind::kObject) return std::get<WQChild>(value).ptr != nullptr;
  return assigned || std::visit(
                         [](const auto& v) {
                           if constexpr (requires { v.empty(); }) {
                             return !v.empty();
                           } else {
                             return false;
                           }
                         },
                         value);
}

// The index in each case must be the position of the alternative that the accessors later fetch
// with std::get for that kind: kListInt makes alternative 3, which getlistint reads as a vector of
// int. A pair out of step would make std::get throw std::bad_variant_access.
WQFieldValue WQEmptyValue(EWQFieldKind kind) {
  switch (kind) {
    case EWQFieldKind::kInt64:
      return WQFieldValue(std::in_place_index<0>);
    case EWQFieldKind::kString:
      return WQFieldValue(std::in_place_index<1>);
    case EWQFieldKind::kObject:
      return WQFieldValue(std::in_place_index<2>);
    case EWQFieldKind::kListInt:
      return WQFieldValue(std::in_place_index<3>);
    case EWQFieldKind::kListUInt:
      return WQFieldValue(std::in_place_index<4>);
    case EWQFieldKind::kListLongLong:
      return WQFieldValue(std::in_place_index<5>);
    case EWQFieldKind::kListULong:
      return WQFieldValue(std::in_place_index<6>);
    case EWQFieldKind::kListString:
      return WQFieldValue(std::in_place_index<7>);
    case EWQFieldKind::kListObject:
      return WQFieldValue(std::in_place_index<8>);
  }
  // Reached only by a value outside the enumerators handled above. A default variant holds its
  // first alternative, so the result is an int64 of 0.
  return WQFieldValue();
}

// The caller owns the new object. A catalogued pair goes through the class's make(); any other
// pair gives a plain WQMessageBase, so a missing schema is no failure.
WQMessageBase* WQMakeMessage(uint32_t module, uint32_t number) {
  const WQClassInfo* cls = WQCatalogue::Find(module, number);
  return cls ? cls->make() : new WQMessageBase(module, number);
}

// make() chooses the object's type from the source's module and number, and the assignment then
// copies the field table. Nested children are cloned in turn by WQChild, so this recurses down the
// whole tree.
WQMessageBase* WQCloneMessage(const WQMessageBase& message) {
  WQMessageBase* copy = WQMakeMessage(message.getModule(), message.getNumber());
  *copy = message;
  return copy;
}

namespace {

// The outcome of looking a field up for one access.
struct WQFieldLookup {
  // allowed and field answer different questions: reading an untouched field is allowed but finds
  // no field. info may be filled in on a refusal too, so callers test allowed or field first.
  bool allowed = false;
  const WQFieldInfo* info = nullptr;  // schema entry of a catalogued class
  WQField* field = nullptr;           // nullptr while the field was never touched
};

// A refusal is only logged. The accessor then goes on with a fallback such as 0, an empty string
// or a scratch object, so its caller gets no error value.
void ReportRefused(const WQMessageBase& message, const char* op, uint32_t hash, const char* why) {
  std::fprintf(stderr, "WQMessageBase: %s refused on %s field 0x%06x: %s\n", op,
               message.getTagName().c_str(), hash, why);
}

// Checks one access against the schema (or the field's first write for an
// uncatalogued class) and finds the field, making it when `make` is set.
WQFieldLookup Resolve(const WQMessageBase& message, WQFieldTable& table, const char* op,
                      uint32_t ordinal, uint32_t index, uint32_t ownerTag, uint32_t hash,
                      int kind, bool make) {
  WQFieldLookup out;
  // The owner tag ties the call to a class: a hash meant for one class but used on a message with
  // another tag stops here, before it is looked up.
  if (ownerTag != message.getTagID()) {
    ReportRefused(message, op, hash, "the owner tag is not the message's tag");
    return out;
  }
  const WQClassInfo* cls = WQMessageAccess::Class(message);
  auto it = table.byHash.find(hash);
  if (cls) {
    out.info = WQCatalogue::FindField(*cls, hash);
    if (!out.info) {
      ReportRefused(message, op, hash, "the class has no such field");
      return out;
    }
    if (kind != kAnyKind && static_cast<int>(out.info->kind) != kind) {
      ReportRefused(message, op, hash, "the field is of another kind");
      return out;
    }
    // kNotPassed switches one comparison off, as getint64 does for the ordinal and isSet for the
    // index.
    if ((ordinal != kNotPassed && ordinal != out.info->ordinal) ||
        (index != kNotPassed && index != out.info->index)) {
      ReportRefused(message, op, hash, "ordinal or schema index differ from the schema");
      return out;
    }
  } else if (it != table.byHash.end() && kind != kAnyKind &&
             static_cast<int>(it->second.Kind()) != kind) {
    // With no schema, the kind of the stored value is the only thing to compare; the ordinal and
    // index of later calls are not checked.
    ReportRefused(message, op, hash, "the field was first written as another kind");
    return out;
  }
  out.allowed = true;
  // This comes after the checks, so a refused call adds no field. kAnyKind cannot add one either,
  // as there is no kind to build a value from. Callers that pass make with a real kind may use
  // field as soon as allowed is true.
  if (it == table.byHash.end() && make && kind != kAnyKind) {
    WQField field;
    // Schema numbers win over passed ones, and without a schema a number not passed becomes 0.
    // Uncatalogued fields are later written to XML in the order of this ordinal. The assigned mark
    // is left to the setters.
    field.ordinal = out.info ? out.info->ordinal : (ordinal == kNotPassed ? 0 : ordinal);
    field.index = out.info ? out.info->index : (index == kNotPassed ? 0 : index);
    field.value = WQEmptyValue(static_cast<EWQFieldKind>(kind));
    it = table.byHash.emplace(hash, std::move(field)).first;
  }
  out.field = it == table.byHash.end() ? nullptr : &it->second;
  return out;
}

// Lets the const getters share Resolve: an untouched field comes back as a null pointer instead of
// being added, and each caller must test for that.
WQFieldLookup ResolveConst(const WQMessageBase& message, const WQFieldTable& table,
                           const char* op, uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                           uint32_t hash, int kind) {
  // Without `make` the table is not changed.
  return Resolve(message, const_cast<WQFieldTable&>(table), op, ordinal, index, ownerTag, hash,
                 kind, false);
}

constexpr int KindOf(EWQFieldKind kind) { return static_cast<int>(kind); }

}  // namespace

// Without a schema the tag is the module shifted to the top byte, so module 5 gives 0x05000000
// whatever the number; a catalogued class replaces it with its own tag. Accessors compare their
// owner tag with this value.
WQMessageBase::WQMessageBase(uint32_t module, uint32_t number)
    : module_(module),
      number_(number),
      tag_(module << 24),
      class_(WQCatalogue::Find(module, number)),
      fields_(std::make_unique<WQFieldTable>()) {
  if (class_) tag_ = class_->tag;
}

// refusedChild_ is not copied: the destructor deletes it, so two messages sharing the pointer
// would free it twice.
WQMessageBase::WQMessageBase(const WQMessageBase& other)
    : module_(other.module_),
      number_(other.number_),
      tag_(other.tag_),
      class_(other.class_),
      fields_(std::make_unique<WQFieldTable>(*other.fields_)) {}

WQMessageBase& WQMessageBase::operator=(const WQMessageBase& other) {
  if (this != &other) {
    // The table is copied before anything here changes, because other may be a nested message
    // owned by this one's fields. Replacing fields_ first would destroy other while it is still
    // being read, so that member is also replaced last.
    auto copy = std::make_unique<WQFieldTable>(*other.fields_);
    module_ = other.module_;
    number_ = other.number_;
    tag_ = other.tag_;
    class_ = other.class_;
    fields_ = std::move(copy);
  }
  return *this;
}

// fields_ frees itself. refusedChild_ is the raw slot that getObjectAccessor hands out on a
// refusal, so whatever a caller stored there is freed here or at the next refusal.
WQMessageBase::~WQMessageBase() { delete refusedChild_; }

void WQMessageBase::initialize() { reset(); }

// Drops the fields but keeps module, number, tag and class. References and child pointers obtained
// earlier from the table must not be used afterwards.
void WQMessageBase::reset() { fields_->byHash.clear(); }

std::string WQMessageBase::getTagName() const {
  if (class_) return class_->qualifiedName;
  return "Unknown(" + std::to_string(module_) + "/" + std::to_string(number_) + ")";
}

// A refused call, an untouched field and a stored 0 all give 0; isSet tells a stored 0 from a
// missing value.
int64_t WQMessageBase::getint64(uint32_t index, uint32_t ownerTag, uint32_t hash) const {
  WQFieldLookup f = ResolveConst(*this, *fields_, "getint64", kNotPassed, index, ownerTag, hash,
                                 KindOf(EWQFieldKind::kInt64));
  return f.field && f.field->assigned ? std::get<int64_t>(f.field->value) : 0;
}

// Names no kind, so it works for scalars, objects and lists alike. A refused call reads as not
// set.
bool WQMessageBase::isSet(uint32_t ordinal, uint32_t ownerTag, uint32_t hash) const {
  WQFieldLookup f =
      ResolveConst(*this, *fields_, "isSet", ordinal, kNotPassed, ownerTag, hash, kAnyKind);
  return f.field && f.field->IsSet();
}

// Marks the field assigned even for 0, which is what makes a stored 0 count as set and appear in
// the XML.
void WQMessageBase::setint64(uint32_t ordinal, uint32_t index, int64_t value, uint32_t ownerTag,
                             uint32_t hash) {
  WQFieldLookup f = Resolve(*this, *fields_, "setint64", ordinal, index, ownerTag, hash,
                            KindOf(EWQFieldKind::kInt64), true);
  if (!f.allowed) return;
  std::get<int64_t>(f.field->value) = value;
  f.field->assigned = true;
}

void WQMessageBase::setstring(uint32_t ordinal, uint32_t index, const std::string& value,
                              uint32_t ownerTag, uint32_t hash) {
  WQFieldLookup f = Resolve(*this, *fields_, "setstring", ordinal, index, ownerTag, hash,
                            KindOf(EWQFieldKind::kString), true);
  if (!f.allowed) return;
  std::get<std::string>(f.field->value) = value;
  f.field->assigned = true;
}

std::string WQMessageBase::getstring(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                     uint32_t hash) const {
  return getstringByRef(ordinal, index, ownerTag, hash);
}

// The reference points into the field table, so a later set, reset or assignment of the message
// changes it or ends its life; copy the text to keep it. A refused or untouched field gives the
// shared empty string.
const std::string& WQMessageBase::getstringByRef(uint32_t ordinal, uint32_t index,
                                                 uint32_t ownerTag, uint32_t hash) const {
  static const std::string kEmpty;
  WQFieldLookup f = ResolveConst(*this, *fields_, "getstring", ordinal, index, ownerTag, hash,
                                 KindOf(EWQFieldKind::kString));
  return f.field ? std::get<std::string>(f.field->value) : kEmpty;
}

// Adds the field if needed but does not mark it assigned; text written through the reference makes
// it set by being non-empty. After a refusal the reference is to scratch storage, and what is
// written there does not reach the message.
std::string& WQMessageBase::getpstringobjectByRef(uint32_t ordinal, uint32_t index,
                                                  uint32_t ownerTag, uint32_t hash) {
  WQFieldLookup f = Resolve(*this, *fields_, "getpstringobjectByRef", ordinal, index, ownerTag,
                            hash, KindOf(EWQFieldKind::kString), true);
  if (!f.allowed) return Scratch<std::string>();
  return std::get<std::string>(f.field->value);
}

// Returns the slot itself, not a copy of the pointer, so a caller can fill or replace the child,
// and the field owns what is left in it. With create false the slot may be null. An allowed call
// adds the field entry either way, but an entry with a null child is not set.
WQMessageBase*& WQMessageBase::getObjectAccessor(bool /*access*/, bool create, uint32_t ordinal,
                                                 uint32_t index, uint32_t ownerTag,
                                                 uint32_t hash, uint32_t childModule,
                                                 uint32_t childNumber) {
  WQFieldLookup f = Resolve(*this, *fields_, "getObjectAccessor", ordinal, index, ownerTag, hash,
                            KindOf(EWQFieldKind::kObject), true);
  bool classOk = false;
  if (f.allowed) {
    WQMessageBase* current = std::get<WQChild>(f.field->value).ptr;
    // The schema fixes the child class where there is one. Otherwise an empty slot accepts any
    // class and a child already present must match: a slot holding module 5, number 12 refuses a
    // request for 5, 13.
    classOk = f.info ? f.info->childModule == childModule && f.info->childNumber == childNumber
                     : !current || (current->getModule() == childModule &&
                                    current->getNumber() == childNumber);
    if (!classOk) ReportRefused(*this, "getObjectAccessor", hash, "the child is of another class");
  }
  if (!classOk) {
    // The refused slot is emptied before it is handed out again, so the caller sees null and not
    // something stored after an earlier refusal. create has no effect on this path.
    delete refusedChild_;
    refusedChild_ = nullptr;
    return refusedChild_;
  }
  WQMessageBase*& slot = std::get<WQChild>(f.field->value).ptr;
  if (create && !slot) slot = WQMakeMessage(childModule, childNumber);
  return slot;
}

void WQMessageBase::setObjectAccessor(const WQMessageBase& child, uint32_t ordinal,
                                      uint32_t index, uint32_t ownerTag, uint32_t hash) {
  WQFieldLookup f = Resolve(*this, *fields_, "setObjectAccessor", ordinal, index, ownerTag, hash,
                            KindOf(EWQFieldKind::kObject), true);
  if (!f.allowed) return;
  if (f.info && (f.info->childModule != child.getModule() ||
                 f.info->childNumber != child.getNumber())) {
    ReportRefused(*this, "setObjectAccessor", hash, "the child is of another class");
    return;
  }
  WQChild& slot = std::get<WQChild>(f.field->value);
  // Cloned before the old child is deleted, because child may be that very object or a message
  // nested in it.
  WQMessageBase* copy = WQCloneMessage(child);
  delete slot.ptr;
  slot.ptr = copy;
}

namespace {

// T and kKind must name the same variant alternative, or std::get throws. The field is added
// without being marked assigned, so a list that was only looked at and stayed empty is left out of
// the XML.
template <typename T, EWQFieldKind kKind>
T& ListRef(WQMessageBase& message, WQFieldTable& table, const char* op, uint32_t ordinal,
           uint32_t index, uint32_t ownerTag, uint32_t hash) {
  WQFieldLookup f = Resolve(message, table, op, ordinal, index, ownerTag, hash, KindOf(kKind), true);
  if (!f.allowed) return Scratch<T>();
  return std::get<T>(f.field->value);
}

// Stores a copy, so the caller keeps its own list. An empty list is marked assigned as well and so
// is written as an empty element, unlike one merely reached through ListRef.
template <typename T, EWQFieldKind kKind>
void ListSet(WQMessageBase& message, WQFieldTable& table, const char* op, uint32_t ordinal,
             uint32_t index, const T* values, uint32_t ownerTag, uint32_t hash) {
  if (!values) {
    ReportRefused(message, op, hash, "no list given");
    return;
  }
  WQFieldLookup f = Resolve(message, table, op, ordinal, index, ownerTag, hash, KindOf(kKind), true);
  if (!f.allowed) return;
  std::get<T>(f.field->value) = *values;
  f.field->assigned = true;
}

}  // namespace

// The list getters differ only in element type and kind. startIteration has no effect: the whole
// vector is returned on each call.
std::vector<int>& WQMessageBase::getlistint(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                            uint32_t hash, bool /*startIteration*/) {
  return ListRef<std::vector<int>, EWQFieldKind::kListInt>(*this, *fields_, "getlistint", ordinal,
                                                           index, ownerTag, hash);
}

std::vector<unsigned int>& WQMessageBase::getlistuint(uint32_t ordinal, uint32_t index,
                                                      uint32_t ownerTag, uint32_t hash,
                                                      bool /*startIteration*/) {
  return ListRef<std::vector<unsigned int>, EWQFieldKind::kListUInt>(
      *this, *fields_, "getlistuint", ordinal, index, ownerTag, hash);
}

std::vector<long long>& WQMessageBase::getlistlonglong(uint32_t ordinal, uint32_t index,
                                                       uint32_t ownerTag, uint32_t hash,
                                                       bool /*startIteration*/) {
  return ListRef<std::vector<long long>, EWQFieldKind::kListLongLong>(
      *this, *fields_, "getlistlonglong", ordinal, index, ownerTag, hash);
}

std::vector<unsigned long>& WQMessageBase::getlistulong(uint32_t ordinal, uint32_t index,
                                                        uint32_t ownerTag, uint32_t hash,
                                                        bool /*startIteration*/) {
  return ListRef<std::vector<unsigned long>, EWQFieldKind::kListULong>(
      *this, *fields_, "getlistulong", ordinal, index, ownerTag, hash);
}

std::vector<std::string>& WQMessageBase::getliststring(uint32_t ordinal, uint32_t index,
                                                       uint32_t ownerTag, uint32_t hash,
                                                       bool /*startIteration*/) {
  return ListRef<std::vector<std::string>, EWQFieldKind::kListString>(
      *this, *fields_, "getliststring", ordinal, index, ownerTag, hash);
}

// Items added through this reference are not compared with the schema here; for a catalogued
// message the check comes in serialize, which fails with kWQXmlUnwritable on an item of another
// class.
std::vector<WQMessageBase>& WQMessageBase::getlistobject(uint32_t ordinal, uint32_t index,
                                                         uint32_t ownerTag, uint32_t hash,
                                                         bool /*startIteration*/) {
  return ListRef<std::vector<WQMessageBase>, EWQFieldKind::kListObject>(
      *this, *fields_, "getlistobject", ordinal, index, ownerTag, hash);
}

void WQMessageBase::setlistint(uint32_t ordinal, uint32_t index, const std::vector<int>* values,
                               uint32_t ownerTag, uint32_t hash) {
  ListSet<std::vector<int>, EWQFieldKind::kListInt>(*this, *fields_, "setlistint", ordinal, index,
                                                    values, ownerTag, hash);
}

void WQMessageBase::setlistuint(uint32_t ordinal, uint32_t index,
                                const std::vector<unsigned int>* values, uint32_t ownerTag,
                                uint32_t hash) {
  ListSet<std::vector<unsigned int>, EWQFieldKind::kListUInt>(*this, *fields_, "setlistuint",
                                                              ordinal, index, values, ownerTag,
                                                              hash);
}

void WQMessageBase::setlistlonglong(uint32_t ordinal, uint32_t index,
                                    const std::vector<long long>* values, uint32_t ownerTag,
                                    uint32_t hash) {
  ListSet<std::vector<long long>, EWQFieldKind::kListLongLong>(
      *this, *fields_, "setlistlonglong", ordinal, index, values, ownerTag, hash);
}

void WQMessageBase::setlistulong(uint32_t ordinal, uint32_t index,
                                 const std::vector<unsigned long>* values, uint32_t ownerTag,
                                 uint32_t hash) {
  ListSet<std::vector<unsigned long>, EWQFieldKind::kListULong>(
      *this, *fields_, "setlistulong", ordinal, index, values, ownerTag, hash);
}

void WQMessageBase::setlistobject(uint32_t ordinal, uint32_t index,
                                  const std::vector<WQMessageBase>* values, uint32_t ownerTag,
                                  uint32_t hash) {
  // Items are checked before ListSet touches the field, so one wrong item leaves the old list as
  // it was. A null list, an unknown field or another kind skips the loop and is left for ListSet
  // to report. Without a schema, items of any class are stored.
  const WQFieldInfo* info = class_ ? WQCatalogue::FindField(*class_, hash) : nullptr;
  if (values && info && info->kind == EWQFieldKind::kListObject) {
    for (const WQMessageBase& item : *values) {
      if (item.getModule() != info->childModule || item.getNumber() != info->childNumber) {
        ReportRefused(*this, "setlistobject", hash, "an item is of another class");
        return;
      }
    }
  }
  ListSet<std::vector<WQMessageBase>, EWQFieldKind::kListObject>(
      *this, *fields_, "setlistobject", ordinal, index, values, ownerTag, hash);
}
