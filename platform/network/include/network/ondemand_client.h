// TXOnDemandSvcClient: makes sure a named service runs on a named machine
// and connects sessions to it.
//
// SubmitTask looks up the endpoint of (client, service); when it is
// published and alive the details are filled at once. Otherwise it starts
// the host program ([OnDemand] HostProgram of the registry) without a shell
// as: <program> --site <root> --client <client> --service <service>_<n>
// (the host publishes under the name before the last "_"), and waits on the
// process clock, up to 60 seconds, for the endpoint to appear. Launches of
// one (client, service) in this process run one at a time.
//
// Details filled: mangled host name, client, service, port and the
// listener's process id (fields of WQSession::LaunchOnDemandServiceDetails).
// One object per use; not shared between threads.
#pragma once

#include <string>

#include "foundation/error.h"

class CTxNetwork;
namespace WQSession {
class LaunchOnDemandServiceReq;
class LaunchOnDemandServiceDetails;
}  // namespace WQSession

class TXOnDemandSvcClient {
 public:
  // The machine to use when a request names none.
  void SetMangledHostName(const std::string& host);

  // request: mangled host name (may be empty: the one set above) and service
  // name. Fails (22) without a service or host, when the registry names no
  // host program, when it cannot be started, or when its endpoint does not
  // appear in time.
  CZuError SubmitTask(WQSession::LaunchOnDemandServiceReq& request,
                      WQSession::LaunchOnDemandServiceDetails& details);
  // Connects session (unconnected) to the service the details name.
  CZuError Attach(const WQSession::LaunchOnDemandServiceDetails& details, CTxNetwork& session);

 private:
  std::string host_;
};
