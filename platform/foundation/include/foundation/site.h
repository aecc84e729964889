// The site: one folder that holds the simulated world around this process
// (registry.ini, site.db, media/, machines/<client>/), and the client name of
// the machine this process plays. Set once at process start (host, sim, test
// fixture) before any platform component reads it; read from any thread.
//
// Layout: registry.ini holds registry values by section ("Indexing" for the
// indexing settings, "~Machines\<client>", "MSSQLAgent", ...);
// machines/<client>/registry.ini overrides them for one machine. Every read
// sees the files as they are now; writers replace a file by writing a
// temporary one and renaming it into place. Logs go to
// machines/<client>/logs/<name>.log, rotated by size, keeping the configured
// number of versions. site.db (SQLite, shared by every process of the site)
// plays the central management server, the job manager and the archive
// manager. media/ (owner-only) holds the archive files, one pax file <id>.tar
// each; their records and item index are in site.db. Each machine's index
// cache is machines/<client>/IndexCache. Folders are made 0750
// (CZuDirectory::Create); the site folder and each machine's folder, which
// hold a registry, are 0700, and every registry.ini is owner-only (0600).
//
// Credentials (authority/credential_files.h): authority.key (the site
// authority's EC P-256 key, owner-only, read by lm-site alone), authority.crt
// (its self-signed certificate, which every machine trusts) and revoked.crl
// (the revocation list it signs) in the site root; in each machine's folder
// machine.key (owner-only) and machine.crt (subject and DNS name: the client
// name; client and server authentication). A test child started with --site
// DIR --client NAME is given NAME's credentials when it has none.
//
// Platform settings in the registry: [Network] MaxFrameBytes; [Platform]
// TimeScale (waits of the clock seam scaled, for end-to-end runs),
// WallClockOffsetSecs (the calendar moved, for runs that need files to look
// old), DebugLevel, RegisterIndexingActivity, HomeDirectory, HubgroupId;
// [OnDemand] HostProgram and ServiceLibrary (how the launcher starts a log
// manager on a machine) and <service>Program (the program of any other
// service, for example RemoteFileCacheServerProgram).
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
