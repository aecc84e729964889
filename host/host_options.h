// The command line of lm-host and the names derived from it.
//
//   lm-host --site DIR --client NAME --service NAME [--library PATH]
//           [--submit FILE] [--idle-semaphore NAME]
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "foundation/error.h"

namespace lmhost {

struct HostOptions {
  std::string site;           // the site folder
  std::string client;         // the client this host plays
  std::string service;        // the service name, e.g. "LogManager_1"
  std::string library;        // service library; "" for the registry's
  std::string submitFile;     // a job text to submit at start; "" for none
  std::string idleSemaphore;  // idle semaphore name; "" for the default
};

// Reads argv[1..argc-1]. Every option takes one value; --site, --client and
// --service are required. Error 22 names what is wrong.
CZuError ParseHostOptions(int argc, char** argv, HostOptions& options);

// The usage text printed with a command-line error.
const char* HostUsage();

// The service name before its last "_" (the whole name when it has none):
// the name the service's sessions and logs go by.
std::string BaseServiceName(const std::string& service);

// "/lmidle-<client>-<service>-<pid>": unique per running host on a machine.
// Characters a semaphore name cannot hold become "_", and the name is cut to
// a length every POSIX system accepts.
std::string DefaultIdleSemaphoreName(const std::string& client, const std::string& service,
                                     long pid);

}  // namespace lmhost
