// The generated message classes, one per LM_CLASS row of catalogue.def:
//   namespace Indexing { class StreamInfo : public WQMessageBase { ... }; }
// Each adds no data member and no virtual function; its constructor makes the
// base with its module and number, and copies are the base's deep copies.
// kModule, kNumber and kTag name the class in tag tests.
#pragma once

#include <cstdint>

#include "messages/wq_message_base.h"

#define LM_NAME(name, hash)
#define LM_NAME_OWN(name)
#define LM_FIELD(ordinal, index, name, kind)
#define LM_OBJECT(ordinal, index, name, childNs, childCls)
#define LM_OBJECT_LIST(ordinal, index, name, childNs, childCls)
#define LM_CLASS(ns, cls, mod, number, classValue, given)                     \
  namespace ns {                                                               \
  class cls : public WQMessageBase {                                           \
   public:                                                                     \
    static constexpr uint32_t kModule = mod;                                   \
    static constexpr uint32_t kNumber = number;                                \
    static constexpr uint32_t kTag = (uint32_t{mod} << 24) | (classValue);    \
    cls() : WQMessageBase(mod, number) {}                                      \
  };                                                                           \
  }
#include "messages/catalogue.def"
#undef LM_NAME
#undef LM_NAME_OWN
#undef LM_FIELD
#undef LM_OBJECT
#undef LM_OBJECT_LIST
#undef LM_CLASS
