// The command lines of the site's programs as the end-to-end tests start
// them (this build's lm-host, service library and lm-sim-index-server),
// and what a started service publishes of itself. Pure functions; any
// thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

inline constexpr char kHostReady[] = "lm-host ready";
inline constexpr char kIndexServerReady[] = "lm-sim-index-server ready";

std::string HostProgram();
std::string ServiceLibrary();

// lm-host as machine client's "LogManager_1", extra words after.
std::vector<std::string> HostCommand(const std::string& root, const std::string& client,
                                     const std::vector<std::string>& extra = {});
// lm-sim-index-server of machine client with "--serve" of each of serves
// ("set:db" or "set:*"), extra words after.
std::vector<std::string> IndexServerCommand(const std::string& root, const std::string& client,
                                            const std::vector<std::string>& serves,
                                            const std::vector<std::string>& extra = {});

// The process id service of machine client published in the site's
// endpoints/<client>/<service>; 0 when there is none.
pid_t EndpointPid(const std::string& root, const std::string& client, const std::string& service);

}  // namespace testsupport
