// Fields of the sweep's catalogued message records, addressed by ordinal:
// the schema index and name hash the message library checks come from the
// catalogue (messages/catalogue.def), so no caller repeats them. A field the
// catalogue lacks is refused by the library (an empty value, no change).
// The catalogue is read-only: any thread; each message has one user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/wq_message_base.h"

namespace I2::SweepFields {

bool IsSet(const WQMessageBase& message, uint32_t ordinal);
int64_t Int(const WQMessageBase& message, uint32_t ordinal);
std::string Text(const WQMessageBase& message, uint32_t ordinal);
void SetInt(WQMessageBase& message, uint32_t ordinal, int64_t value);
void SetText(WQMessageBase& message, uint32_t ordinal, const std::string& value);
// The nested object at ordinal; null when absent and not create.
WQMessageBase* Object(WQMessageBase& message, uint32_t ordinal, bool create);
// The object list at ordinal (its items are of the field's class).
std::vector<WQMessageBase>& List(WQMessageBase& message, uint32_t ordinal);

}  // namespace I2::SweepFields
