// The site: one folder that holds the simulated world around this process
// (registry.ini, site.db, media/, machines/<client>/), and the client name of
// the machine this process plays. Set once at process start (host, sim, test
// fixture) before any platform component reads it; read from any thread.
#pragma once

#include <string>

namespace PlatformSite {

// Sets the site folder and this machine's client name. Later calls replace
// both (tests use one site per fixture).
void Set(const std::string& root, const std::string& clientName);

// The site folder, or "" when none was set.
std::string Root();

// This machine's client name, or "" when none was set.
std::string ClientName();

// root/machines/<client>: one machine's private folder.
std::string MachineDir(const std::string& clientName);

// root/media: the site's media (archive files), shared by every machine.
std::string MediaDir();

}  // namespace PlatformSite
