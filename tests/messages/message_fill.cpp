/*
 * Fills and compares messages by walking the field table of their class in the catalogue, so
 * neither helper names a single field. FillAll derives each value from the seed and the field's
 * ordinal, which makes two fills with the same seed equal. SameFields hands over to Compare, which
 * copies both messages, walks the same table and stops at the first difference. Both recurse into
 * nested objects and lists of objects, and both need a message of a catalogued class. A field kind
 * added to the catalogue needs a case in both switches.
 */
#include "message_fill.h"

#include <climits>
#include <cstdint>
#include <sstream>

namespace {

const WQClassInfo& ClassOf(const WQMessageBase& message) {
  const WQClassInfo* cls = WQCatalogue::Find(message.getModule(), message.getNumber());
  EXPECT_NE(cls, nullptr) << message.getTagName();
  return *cls;
}

// Spreads neighbouring ordinals over four kinds of value. With seed 3, ordinal 1 gives 4 % 4 = 0
// and so INT64_MIN + 1, ordinal 2 gives INT64_MAX - 3, and ordinal 3 gives -3003.
int64_t IntFor(int seed, uint32_t ordinal) {
  switch ((seed + ordinal) % 4) {
    case 0:
      return INT64_MIN + ordinal;
    case 1:
      return INT64_MAX - seed;
    case 2:
      return -int64_t{seed} * 1000 - ordinal;
    default:
      return 4294967295ll;  // a failure code -1 as carried by Common::Ack
  }
}

std::string TextFor(int seed, uint32_t ordinal) {
  const auto& texts = AwkwardTexts();
  // The seed at the end keeps values apart when the remainder is the same. Seeds 2 and 9 pick the
  // same one of the seven texts for an ordinal, yet end in 2 and 9.
  return texts[(seed + ordinal) % texts.size()] + std::to_string(seed);
}

}  // namespace

void FillAll(WQMessageBase& message, int seed, int depth) {
  const WQClassInfo& cls = ClassOf(message);
  const uint32_t tag = message.getTagID();
  for (const WQFieldInfo& f : cls.fields) {
    // These three and the owner's tag form a field's address; an access where one of them does not
    // fit is refused without effect.
    const uint32_t o = f.ordinal, i = f.index, h = f.hash;
    switch (f.kind) {
      case EWQFieldKind::kInt64:
        message.setint64(o, i, IntFor(seed, o), tag, h);
        break;
      case EWQFieldKind::kString:
        message.setstring(o, i, TextFor(seed, o), tag, h);
        break;
      case EWQFieldKind::kObject:
        // At depth 0 object fields stay unset, which ends the recursion even for a class that can
        // contain itself.
        if (depth > 0) {
          WQMessageBase*& child =
              message.getObjectAccessor(true, true, o, i, tag, h, f.childModule, f.childNumber);
          FillAll(*child, seed + 1, depth - 1);
        }
        break;
      case EWQFieldKind::kListInt: {
        // The extremes of the type show up any narrowing on the way through XML or a copy.
        std::vector<int> v = {INT_MIN, -1, 0, seed, INT_MAX};
        message.setlistint(o, i, &v, tag, h);
        break;
      }
      case EWQFieldKind::kListUInt: {
        std::vector<unsigned int> v = {0, static_cast<unsigned>(seed), UINT_MAX};
        message.setlistuint(o, i, &v, tag, h);
        break;
      }
      case EWQFieldKind::kListLongLong: {
        std::vector<long long> v = {LLONG_MIN, seed, LLONG_MAX};
        message.setlistlonglong(o, i, &v, tag, h);
        break;
      }
      case EWQFieldKind::kListULong: {
        std::vector<unsigned long> v = {0, ULONG_MAX};
        message.setlistulong(o, i, &v, tag, h);
        break;
      }
      case EWQFieldKind::kListString:
        // Fills the list through the reference handed out, so this path is exercised as well as
        // the setters; the texts include an empty string.
        message.getliststring(o, i, tag, h, true) = AwkwardTexts();
        break;
      case EWQFieldKind::kListObject:
        if (depth > 0) {
          std::vector<WQMessageBase> items;
          for (int k = 0; k < 2; ++k) {
            items.emplace_back(f.childModule, f.childNumber);
            // The two items get different seeds, so items that changed places are noticed.
            FillAll(items.back(), seed + 10 + k, depth - 1);
          }
          message.setlistobject(o, i, &items, tag, h);
        }
        break;
    }
  }
}

namespace {

::testing::AssertionResult Compare(const WQMessageBase& a, const WQMessageBase& b,
                                   const std::string& path) {
  // Different classes have different field tables, so nothing below would be meaningful.
  if (a.getTagID() != b.getTagID()) {
    return ::testing::AssertionFailure() << path << ": tag " << std::hex << a.getTagID()
                                         << " vs " << b.getTagID();
  }
  // The accessors that hand out references are not const; the copies keep
  // the messages under test untouched.
  WQMessageBase x(a), y(b);
  const WQClassInfo& cls = ClassOf(a);
  const uint32_t tag = a.getTagID();
  for (const WQFieldInfo& f : cls.fields) {
    const uint32_t o = f.ordinal, i = f.index, h = f.hash;
    const std::string at = path + "." + f.name;
    // Needed besides the values: the getter returns 0 for an integer never set, which would pass
    // as equal to one set to 0.
    if (x.isSet(o, tag, h) != y.isSet(o, tag, h)) {
      return ::testing::AssertionFailure() << at << ": set " << x.isSet(o, tag, h) << " vs "
                                           << y.isSet(o, tag, h);
    }
    bool same = true;
    switch (f.kind) {
      case EWQFieldKind::kInt64:
        same = x.getint64(i, tag, h) == y.getint64(i, tag, h);
        break;
      case EWQFieldKind::kString:
        same = x.getstring(o, i, tag, h) == y.getstring(o, i, tag, h);
        break;
      case EWQFieldKind::kObject: {
        // The second argument false asks for the child without making one, so an absent child
        // comes back as null.
        WQMessageBase* cx = x.getObjectAccessor(true, false, o, i, tag, h, f.childModule,
                                                f.childNumber);
        WQMessageBase* cy = y.getObjectAccessor(true, false, o, i, tag, h, f.childModule,
                                                f.childNumber);
        if (!cx || !cy) {
          same = !cx && !cy;
          break;
        }
        auto r = Compare(*cx, *cy, at);
        // Returns the inner failure as it is, since its path already leads down to the field that
        // differs.
        if (!r) return r;
        break;
      }
      case EWQFieldKind::kListInt:
        same = x.getlistint(o, i, tag, h, true) == y.getlistint(o, i, tag, h, true);
        break;
      case EWQFieldKind::kListUInt:
        same = x.getlistuint(o, i, tag, h, true) == y.getlistuint(o, i, tag, h, true);
        break;
      case EWQFieldKind::kListLongLong:
        same = x.getlistlonglong(o, i, tag, h, true) == y.getlistlonglong(o, i, tag, h, true);
        break;
      case EWQFieldKind::kListULong:
        same = x.getlistulong(o, i, tag, h, true) == y.getlistulong(o, i, tag, h, true);
        break;
      case EWQFieldKind::kListString:
        same = x.getliststring(o, i, tag, h, true) == y.getliststring(o, i, tag, h, true);
        break;
      case EWQFieldKind::kListObject: {
        auto& lx = x.getlistobject(o, i, tag, h, true);
        auto& ly = y.getlistobject(o, i, tag, h, true);
        // The loop below indexes both lists with the same k, so the lengths must agree first.
        if (lx.size() != ly.size()) {
          same = false;
          break;
        }
        for (size_t k = 0; k < lx.size(); ++k) {
          auto r = Compare(lx[k], ly[k], at + "[" + std::to_string(k) + "]");
          if (!r) return r;
        }
        break;
      }
    }
    if (!same) return ::testing::AssertionFailure() << at << " differs";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult SameFields(const WQMessageBase& expected, const WQMessageBase& actual) {
  // The path starts with the class name and grows on the way down, in the form
  // Class.list[1].field.
  return Compare(expected, actual, expected.getTagName());
}
