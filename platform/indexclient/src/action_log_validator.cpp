/*
 * Checks action logs by reading their message records: the quick check reads just the header, the
 * deep one goes on to the end of the file. Both share one header test, which wants an action log
 * header that names a stream. A batch check spreads paths over threads; the caller's thread works
 * alongside the helpers and is the only one to ask shouldQuit, passing a stop on through a shared
 * flag.
 */
#include "indexclient/action_log_validator.h"

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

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

// What is wrong with the log at path; empty when it passes the check.
std::string Why(ActionLogValidator& validator, const std::string& path, bool quick) {
  if (!quick) {
    CZuError err = validator.deepLogFileValidation(path);
    return err.IsError() ? err.AsString(kErrorFormatMessages) : std::string();
  }
  bool valid = false;
  CZuError err = validator.isValid(path, valid);
  if (err.IsError()) return err.AsString(kErrorFormatMessages);
  return valid ? std::string() : "not a valid action log";
}

}  // namespace

CZuError ActionLogValidator::isValid(const std::string& path, bool& valid) {
  CZuFile file;
  CZuError err = file.Open(path, O_RDONLY, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to open action log [%s]", path.c_str());
  WQMessageBaseFileHandler records(&file);
  std::string why;
  CheckHeader(records, valid, why);
  // An invalid log is still a success here. The error tells only that the file did not open, and
  // then valid is left as the caller set it.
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
  // Counting starts at 2 because the header check already consumed record 1, so damage in the
  // third record is reported at record 3. Only the end result finishes the loop with success.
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

bool ActionLogValidator::checkEach(const std::vector<std::string>& paths, bool quick,
                                   unsigned workers, const std::function<bool()>& shouldQuit,
                                   std::vector<std::string>& why) {
  // A slot stays empty both for a log that passed and for one not reached before a stop, so an
  // empty text proves a pass only when the function returns true.
  why.assign(paths.size(), std::string());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&](ActionLogValidator& validator, bool caller) {
    for (;;) {
      if (caller && shouldQuit && shouldQuit()) stop = true;
      if (stop) return;
      // The atomic step gives each index to a single thread, so no two threads write the same slot
      // and the vector needs no lock.
      const size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      why[i] = Why(validator, paths[i], quick);
    }
  };
  auto helper = [&work] {
    ActionLogValidator own;
    work(own, false);
  };
  std::vector<std::thread> helpers;
  // The caller counts as one worker: 4 workers with 3 paths start 2 helpers, and 0 or 1 workers
  // start none.
  for (unsigned w = 1; w < workers && w < paths.size(); ++w) {
    try {
      helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the caller's thread takes what they leave
    }
  }
  work(*this, true);
  // The helpers use work, next, stop and the slots by reference, so they must end before this
  // function returns.
  for (std::thread& running : helpers) running.join();
  return !stop;
}

}  // namespace I2
