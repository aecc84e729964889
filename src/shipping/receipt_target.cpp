/*
 * Turns another machine's transfer request into a local path and the facts needed to receive the
 * file. The fields are read first, then the stream's directory is resolved, then the file name is
 * checked against its type. Only a request that passes all of these gets a target.path.
 */
#include "shipping/receipt_target.h"

#include "common/logging.h"
#include "foundation/path.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/log_dir_path.h"
#include "indexutils/safe_names.h"
#include "shipping/log_file_type.h"
#include "shipping/upload_messages.h"

namespace I2 {

namespace {

constexpr uint32_t kReceiptTransferTag = Indexing::TransferFileReq::kTag;

// Whether a file of fileType may go by fileName.
bool AcceptedName(int64_t fileType, const std::string& fileName) {
  // Holds for both types, since the name is joined to the directory as it stands.
  if (!Utils::IsSafePathName(fileName)) return false;
  switch (fileType) {
    case Indexing::LOG_FILE_TYPE_INDEX_LOG:
      return true;
    case Indexing::LOG_FILE_TYPE_JOB_COMMIT:
      return fileName == JOB_COMMIT_FILE;
    default:
      return false;
  }
}

}  // namespace

CZuError ResolveTarget(WQMessageBase& request, ReceiptTarget& target) {
  Utils::DbgLogger log;
  target.fileType = request.getint64(1, kReceiptTransferTag, 0x28dad6);
  target.fileName = request.getstring(2, 2, kReceiptTransferTag, 0x25c627);
  WQMessageBase* nested =
      request.getObjectAccessor(true, false, 3, 6, kReceiptTransferTag, 0xc4684e, Indexing::StreamInfo::kModule,
                                Indexing::StreamInfo::kNumber);
  // Without a nested stream, target.info stays as the caller passed it, and the failure below logs
  // it that way.
  if (nested != nullptr) static_cast<WQMessageBase&>(target.info) = *nested;
  target.engineTypes = request.getlistint(4, 7, kReceiptTransferTag, 0x853c3c, true);
  // The directory manager is asked only when there is a stream; otherwise error 22 stands in for
  // its answer, so both failures share the log line and return below.
  CZuError err = nested == nullptr ? FXErrorUtil::ErrorErrNo(FX_HERE, 22, "%s",
                                                             "The transfer request names no stream")
                                   : IndexDirManager::Instance()->GetStreamComponentLogDir(
                                         &target.info, target.dir);
  if (err.IsError()) {
    LM_LOG(log, -1,
           "Failed to create Log Directory for client [%s], job Id[%llu ], stream Id [%s] , "
           "err [%s]",
           target.info.getstring(11, 20, Indexing::StreamInfo::kTag, 0xb304f6).c_str(),
           static_cast<unsigned long long>(UploadMessages::JobId(target.info)),
           UploadMessages::StreamName(target.info).c_str(), err.AsString().c_str());
    return err.Push(FX_HERE);
  }
  // Comes after the directory step, so a refused name leaves target.dir set but target.path
  // untouched.
  if (!AcceptedName(target.fileType, target.fileName)) {
    LM_LOG(log, -1, "Refused file name [%s] of file type [%lld] for directory [%s]",
           target.fileName.c_str(), static_cast<long long>(target.fileType), target.dir.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused file name [%s]", target.fileName.c_str());
  }
  target.path = CZuPath::Append(target.dir, target.fileName).str();
  return CZuError::Success();
}

}  // namespace I2
