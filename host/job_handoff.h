// The job hand-off of a running host: a job message (WQSession::
// OnDemandJobReq: job text and mode) received on a session goes to the
// service's SubmitJob, not to its message callback, and the status SubmitJob
// gave is answered on the same session (WQSession::OnDemandJobResp).
//
// Threads: runs on the session server's reader that read the message (one
// callback at a time). Failures to answer are logged; the job was handed
// over all the same.
#pragma once

#include <cstdint>

class CTxNetworkServer;
class IOnDemandSvcInterface;
class WQMessageBase;

namespace lmhost {

// True when message is a job message; it was then handed over and answered,
// and freed. False: the message is left to the caller.
bool HandOffJob(IOnDemandSvcInterface* service, CTxNetworkServer* server, int64_t handle,
                WQMessageBase*& message);

}  // namespace lmhost
