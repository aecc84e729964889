/*
 * Turns a field's ordinal into the arguments the message accessors take: each function finds the
 * descriptor through the message's module and number, then passes on its index and hash with the
 * message's own tag. A failed lookup is not reported here but travels on as a placeholder
 * descriptor.
 */
#include "sweep/sweep_fields.h"

#include "messages/catalogue.h"

namespace I2::SweepFields {
namespace {

// Has static storage because FieldOf returns references, so the result of a miss must outlive the
// call.
const WQFieldInfo kNoField{0, 0, 0, EWQFieldKind::kInt64, "", 0, 0};

const WQFieldInfo& FieldOf(const WQMessageBase& message, uint32_t ordinal) {
  const WQClassInfo* cls = WQCatalogue::Find(message.getModule(), message.getNumber());
  if (cls == nullptr) return kNoField;
  // Compares ordinals instead of using them as positions, so gaps or reordering in the list do no
  // harm.
  for (const WQFieldInfo& field : cls->fields)
    if (field.ordinal == ordinal) return field;
  return kNoField;
}

}  // namespace

bool IsSet(const WQMessageBase& message, uint32_t ordinal) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  return message.isSet(f.ordinal, message.getTagID(), f.hash);
}

int64_t Int(const WQMessageBase& message, uint32_t ordinal) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  // No ordinal is passed here, so on a miss index 0 goes out with only the zero hash marking it.
  return message.getint64(f.index, message.getTagID(), f.hash);
}

std::string Text(const WQMessageBase& message, uint32_t ordinal) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  return message.getstring(f.ordinal, f.index, message.getTagID(), f.hash);
}

void SetInt(WQMessageBase& message, uint32_t ordinal, int64_t value) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  message.setint64(f.ordinal, f.index, value, message.getTagID(), f.hash);
}

void SetText(WQMessageBase& message, uint32_t ordinal, const std::string& value) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  message.setstring(f.ordinal, f.index, value, message.getTagID(), f.hash);
}

WQMessageBase* Object(WQMessageBase& message, uint32_t ordinal, bool create) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  return message.getObjectAccessor(true, create, f.ordinal, f.index, message.getTagID(), f.hash,
                                   f.childModule, f.childNumber);
}

std::vector<WQMessageBase>& List(WQMessageBase& message, uint32_t ordinal) {
  const WQFieldInfo& f = FieldOf(message, ordinal);
  return message.getlistobject(f.ordinal, f.index, message.getTagID(), f.hash, true);
}

}  // namespace I2::SweepFields
