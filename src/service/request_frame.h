// RequestFrame: the opening and closing every request processor shares. It
// takes the dispatched record, says whether there is one (logging the null
// argument), holds the request's session for the processor and, when the
// processor returns, gives back a session still held (its result dropped)
// and then frees the record.
//
// Ownership: the frame owns the record from construction. Threads: the
// processor's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/logging.h"
#include "foundation/error.h"
#include "service/process_req_param.h"
#include "service/request_session.h"

namespace I2 {

class RequestFrame {
 public:
  explicit RequestFrame(void* arg) : record_(static_cast<ProcessReqParam*>(arg)) {
    if (record_ != nullptr) session_.emplace(record_->server, record_->sessionHandle);
  }
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;

  // False, after logging text at level, when the processor was given no
  // record.
  bool Opened(Utils::DbgLogger& log, int level = -1, const char* text = "Null argument passed") {
    if (record_ != nullptr) return true;
    LM_LOG(log, level, "%s", text);
    return false;
  }
  bool HasRecord() const { return record_ != nullptr; }

  // Only with a record.
  ProcessReqParam& Record() { return *record_; }
  WQMessageBase& Message() { return *record_->message; }
  RequestSession& Session() { return *session_; }

  // The session borrowed with RequestSession::AcquireLogged; false when it
  // could not be.
  bool Acquire(Utils::DbgLogger& log) { return !session_->AcquireLogged(log).IsError(); }

 private:
  std::unique_ptr<ProcessReqParam> record_;
  std::optional<RequestSession> session_;  // after record_: given back before it is freed
};

// The short error answer: err's short text (its code and cause, not the
// whole chain) in the error-text field of reply, number and index field.
void SetShortError(WQMessageBase& reply, uint32_t tag, const CZuError& err, uint32_t field = 1);

}  // namespace I2
