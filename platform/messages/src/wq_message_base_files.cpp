// WQMessageBase: one message as the whole content of an open file.
#include <cstdio>
#include <string>

#include "foundation/file.h"
#include "messages/wq_message_base.h"

int WQMessageBase::readXmlFromFile(CZuFile* file) {
  if (!file || !file->IsValid()) return kWQXmlFileError;
  int64_t size = 0;
  if (file->Size(size).IsError() || size > kWQMaxXmlFileBytes) return kWQXmlFileError;
  std::string text;
  if (file->ReadWholeFile(text).IsError()) return kWQXmlFileError;
  return unserialize(text);
}

bool WQMessageBase::dumpXmlToFile(CZuFile* file) const {
  if (!file || !file->IsValid()) return false;
  std::string text;
  if (serialize(text, false) != kWQXmlOk) return false;
  // Written from the start and cut after the text, so that no tail of an
  // earlier, longer content is left behind.
  if (file->Seek(0, SEEK_SET).IsError()) return false;
  if (file->Write(text.data(), text.size(), nullptr).IsError()) return false;
  return !file->Truncate(static_cast<int64_t>(text.size())).IsError();
}
