// The valid-streams processor: tells a requesting log manager which streams
// of a job this machine holds logs of. A request that cannot be answered is
// answered with the error text, so that the requester fails at once rather
// than at the end of its receive limit.
#include "common/logging.h"
#include "messages/message_classes.h"
#include "service/request_frame.h"
#include "service/request_processors.h"
#include "shipping/valid_streams.h"

namespace I2 {

void* ProcessFetchstreamsReq(void* arg) {
  Utils::DbgLogger log;
  RequestFrame frame(arg);
  if (!frame.Opened(log)) return nullptr;
  Indexing::FetchValidStreamsResp reply;
  if (!frame.Acquire(log)) return nullptr;
  RequestSession& session = frame.Session();
  const ValidStreamsQuery query = ValidStreamsQuery::FromRequest(frame.Message());
  CZuError found = FindValidStreams(query, reply);
  if (found.IsError()) {
    Indexing::FetchValidStreamsResp refusal;
    SetShortError(refusal, Indexing::FetchValidStreamsResp::kTag, found);
    reply = refusal;
  }
  CZuError sent = session.Send(&reply);
  if (sent.IsError())
    LM_LOG(log, -1, "Failed to send Acknowledgment, err [%s]", sent.AsString().c_str());
  session.ReleaseLogged(log);
  return nullptr;
}

}  // namespace I2
