// TXOnDemandSvcClient: makes sure a named service runs on a named machine
// and connects sessions to it.
//
// SubmitTask looks up the endpoint of (client, service); when it is
// published and alive the details are filled at once. Otherwise it starts
// the service's program without a shell as: <program> --site <root>
// --client <client> --service <service>_<n> (the program publishes under
// the name before the last "_"), and waits on the
// process clock, up to 60 seconds (never less than 30 seconds of real time,
// however fast a time scale runs the clock), for the endpoint to appear. The program
// is the registry's [OnDemand] HostProgram (the log manager's host) for
// "LogManager" only; any other service's is [OnDemand] <service>Program
// (for example RemoteFileCacheServerProgram). A program that ends with
// kExitInstanceRunning before listening met an earlier instance of the
// service on that machine still holding the service's lock (one ending after
// it stopped listening): it is started again, a quarter of a real second
// later, until the same deadline. The service's standard output
// and error go to /dev/null, as a launcher daemon starts it: a service that
// outlives the process that asked for it holds none of that process's pipes
// open. Launches of one (client, service) in this process run one at a time.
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

// The exit status of a service's program that could not take the service's
// lock on its machine because another instance holds it.
inline constexpr int kExitInstanceRunning = 3;

class TXOnDemandSvcClient {
 public:
  // The machine to use when a request names none.
  void SetMangledHostName(const std::string& host);

  // request: mangled host name (may be empty: the one set above) and service
  // name. Fails (22) without a service or host, when the registry names no
  // program for the service, when it cannot be started, or when its endpoint does not
  // appear in time.
  CZuError SubmitTask(WQSession::LaunchOnDemandServiceReq& request,
                      WQSession::LaunchOnDemandServiceDetails& details);
  // Connects session (unconnected) to the service the details name.
  CZuError Attach(const WQSession::LaunchOnDemandServiceDetails& details, CTxNetwork& session);

 private:
  std::string host_;
};
