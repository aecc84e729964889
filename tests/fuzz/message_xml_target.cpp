// Fuzz target: XML text from a peer or a file through XMLDecoder (the class
// from the root element) and through WQMessageBase::unserialize into an
// object of a catalogued class the first input byte picks. A message that
// reads must write again, and what it writes must read back to the same
// text (the wire and files carry nothing else).
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "messages/catalogue.h"
#include "messages/wq_message_base.h"
#include "messages/xml_decoder.h"

namespace {

void CheckRoundTrip(const WQMessageBase& message) {
  std::string text;
  // What reads holds no NUL byte and no character XML 1.0 forbids.
  if (message.serialize(text, false) != kWQXmlOk) lmfuzz::Broken("a message that reads does not write");
  std::string why;
  std::unique_ptr<WQMessageBase> again(XMLDecoder::unSerialize(text, &why));
  if (again == nullptr) lmfuzz::Broken(("a written message does not read back: " + why).c_str());
  if (again->getTagID() != message.getTagID()) lmfuzz::Broken("a message read back as another class");
  std::string second;
  if (again->serialize(second, false) != kWQXmlOk) lmfuzz::Broken("a read-back message does not write");
  if (second != text) lmfuzz::Broken("a message changed through writing and reading");
  std::string indented;
  (void)message.serialize(indented, true);
  (void)message.AsString();
  WQMessageBase copy(message);
  std::string copied;
  if (copy.serialize(copied, false) != kWQXmlOk || copied != text)
    lmfuzz::Broken("a copy writes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string why;
  std::unique_ptr<WQMessageBase> decoded(XMLDecoder::unSerialize(text, &why));
  if (decoded != nullptr) CheckRoundTrip(*decoded);

  const std::vector<WQClassInfo>& classes = WQCatalogue::Classes();
  const WQClassInfo& cls = classes[data[0] % classes.size()];
  std::unique_ptr<WQMessageBase> target(cls.make());
  std::string before;
  (void)target->serialize(before, false);
  if (target->unserialize(text) == kWQXmlOk) {
    CheckRoundTrip(*target);
  } else {
    std::string after;
    (void)target->serialize(after, false);
    if (after != before) lmfuzz::Broken("a refused text changed the object");
  }
  // The C-string form stops at the first NUL.
  std::unique_ptr<WQMessageBase> again(cls.make());
  (void)again->unserialize(text.c_str());
  return 0;
}
