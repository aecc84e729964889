// NetEndpoints: where a (client, service) listens, published in the site as
// the one-line file <site>/endpoints/<client>/<service> holding
// "127.0.0.1 <port> <pid>". The file is written under a temporary name and
// renamed into place, so a reader sees a whole line or no file.
//
// Client and service names become path components: a name that is empty,
// holds "/" or a NUL, or is "." or "..", is refused (error 22).
// Threads: every call is safe from any thread; no locks of its own.
#pragma once

#include <string>

#include "foundation/error.h"

class NetEndpoints {
 public:
  struct Endpoint {
    std::string address;  // "127.0.0.1"
    int port = 0;
    int pid = 0;  // the listening process
  };

  // Writes this process's endpoint for (client, service), replacing any.
  static CZuError Publish(const std::string& client, const std::string& service, int port);
  // Reads the published endpoint; error 2 when none is published, 22 when the
  // file does not hold a valid line.
  static CZuError Lookup(const std::string& client, const std::string& service,
                         Endpoint& endpoint);
  // Removes the endpoint if this process published it (a newer listener's
  // file is left alone). A missing file is success.
  static CZuError Withdraw(const std::string& client, const std::string& service);

  // True when the endpoint's process runs and its port takes connections.
  static bool IsAlive(const Endpoint& endpoint);

  // True for a name usable as a path component (see above).
  static bool IsValidName(const std::string& name);

  // <site>/endpoints/<client>/<service>
  static std::string FilePath(const std::string& client, const std::string& service);
};
