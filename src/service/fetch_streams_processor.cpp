// The valid-streams processor: tells a requesting log manager which streams
// of a job this machine holds logs of. A request that cannot be answered is
// answered with the error text, so that the requester fails at once rather
// than at the end of its receive limit.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/process_req_param.h"
#include "service/request_processors.h"
#include "service/request_session.h"
#include "shipping/valid_streams.h"

namespace I2 {

void* ProcessFetchstreamsReq(void* arg) {
  Utils::DbgLogger log;
  auto* record = static_cast<ProcessReqParam*>(arg);
  if (record == nullptr) {
    LM_LOG(log, -1, "Null argument passed");
    return nullptr;
  }
  Indexing::FetchValidStreamsResp reply;
  RequestSession session(record->server, record->sessionHandle);
  if (session.AcquireLogged(log).IsError()) {
    delete record;
    return nullptr;
  }
  const ValidStreamsQuery query = ValidStreamsQuery::FromRequest(*record->message);
  CZuError found = FindValidStreams(query, reply);
  if (found.IsError()) {
    Indexing::FetchValidStreamsResp refusal;
    refusal.setstring(1, 1, found.AsString(kErrorFormatShort),
                      Indexing::FetchValidStreamsResp::kTag, 0xc4d208);
    reply = refusal;
  }
  CZuError sent = session.Send(&reply);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  session.ReleaseLogged(log);
  delete record;
  return nullptr;
}

}  // namespace I2
