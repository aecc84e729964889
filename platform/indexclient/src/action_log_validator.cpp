#include "indexclient/action_log_validator.h"

#include <fcntl.h>

#include <memory>

#include "foundation/file.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"
#include "stream_fields.h"

namespace I2 {

namespace {

// Reads the first record of the open file; valid as for isValid. why
// receives the reason of a "no".
void CheckHeader(WQMessageBaseFileHandler& records, bool& valid, std::string& why) {
  valid = false;
  WQMessageBase* read = nullptr;
  const int result = records.GetObjectFromFile(read);
  std::unique_ptr<WQMessageBase> header(read);
  if (result != kWQObjOk) {
    why = "no readable header, result " + std::to_string(result);
    return;
  }
  if (header->getTagID() != Indexing::ActionLogHeader::kTag) {
    why = "the first record is a " + header->getTagName();
    return;
  }
  WQMessageBase* info = header->getObjectAccessor(true, false, 1, 1,
                                                  Indexing::ActionLogHeader::kTag, 0xc4684e,
                                                  Indexing::StreamInfo::kModule,
                                                  Indexing::StreamInfo::kNumber);
  if (info == nullptr || ClientFields::StreamName(*info).empty()) {
    why = "the header names no stream";
    return;
  }
  valid = true;
}

}  // namespace

CZuError ActionLogValidator::isValid(const std::string& path, bool& valid) {
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open action log [%s]", path.c_str());
  WQMessageBaseFileHandler records(&file);
  std::string why;
  CheckHeader(records, valid, why);
  return CZuError::Success();
}

CZuError ActionLogValidator::deepLogFileValidation(const std::string& path) {
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open action log [%s]", path.c_str());
  WQMessageBaseFileHandler records(&file);
  records.ReadAhead();
  bool valid = false;
  std::string why;
  CheckHeader(records, valid, why);
  if (!valid)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Action log [%s] is invalid: %s", path.c_str(),
                                   why.c_str());
  for (size_t record = 2;; ++record) {
    WQMessageBase* read = nullptr;
    const int result = records.GetObjectFromFile(read);
    delete read;
    if (result == kWQObjEnd) return CZuError::Success();
    if (result != kWQObjOk) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                     "Action log [%s] is corrupted at record %zu, result [%d]",
                                     path.c_str(), record, result);
    }
  }
}

}  // namespace I2
