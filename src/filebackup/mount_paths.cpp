// BackupFilesInLogManager: the storage mount paths of the job's application
// and the sweep paths under them.
#include <algorithm>
#include <cerrno>
#include <cctype>

#include "appmgr/tx_client.h"
#include "archive/archive_request.h"
#include "armgr/armgr_client_api.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "foundation/confined_path.h"
#include "foundation/fx_file.h"
#include "foundation/fx_path.h"
#include "foundation/path.h"
#include "foundation/string_util.h"
#include "indexutils/safe_names.h"
#include "sqlcommon/imitator.h"

namespace I2 {
namespace {

// Works out the folders to sweep in two steps that must run in order. InitializeScan asks for the
// application's mount paths, cuts the directory out of each entry and stores the result with the
// scan input in m_mountPathsScanInfo. FindPathsToSweep then appends the dump folder and the
// staging sub directory to each stored mount path and selects those that ReachSweepPath can open.
// ListedMountFolders gives the stored mount paths as folders, both as listed and resolved.
unsigned long ClientIdOf(const std::string& clientName) {
  unsigned long id = 0;
  (void)TXClient(clientName, false, 0).getClientId(id, nullptr);
  return id;
}

// The sweep path below mountPath as its real folder: the mount path
// resolved (it may be a link), every folder below it reached without one.
// A link on the way is skipped with a line naming it (throughLink).
bool ReachSweepPath(long long jobId, const std::string& mountPath, std::string& sweepPath,
                    bool& throughLink) {
  throughLink = false;
  std::string real;
  // The sweep path must be longer than the mount path and begin with it, which also makes rest[0]
  // below valid.
  if (sweepPath.size() <= mountPath.size() ||
      sweepPath.compare(0, mountPath.size(), mountPath) != 0 ||
      CZuPath::RealPath(mountPath, real).IsError())
    return false;
  const std::string rest = sweepPath.substr(mountPath.size());
  // With mount path /mnt/a resolved to /data/a, the sweep path /mnt/a/x/y leaves /x/y and becomes
  // /data/a/x/y. A mount path ending in a slash leaves x/y, so the slash is put back; a real
  // folder of "/" counts as empty to avoid a double one.
  const std::string candidate =
      (real == "/" ? std::string() : real) + (rest[0] == '/' ? "" : "/") + rest;
  FXConfinedPath::Fd folder;
  CZuError err = FXConfinedPath::OpenFolder(candidate, folder);
  if (!err.IsError()) {
    // Changed only on success, so after a failure the caller still holds the path as it built it.
    sweepPath = candidate;
    return true;
  }
  // ELOOP is how a link on the way shows itself. Other errors return false with throughLink false,
  // which the caller treats as a folder that is not there.
  if (FXErrorUtil::GetErrNo(err) == ELOOP) {
    throughLink = true;
    FB_LOG(1, jobId, "Skipping sweep path [%s] of mount path [%s]: %s", sweepPath.c_str(),
           mountPath.c_str(), err.AsString(kErrorFormatShort).c_str());
  }
  return false;
}

}  // namespace

// Takes what lies between the first and the last '|', less one character at either end, whatever
// those characters are. For "7|[/mnt/a]|9" the bars are at 1 and 10, so start is 3, end is 9 and
// the directory is "/mnt/a".
bool MountPathDirectory(const std::string& entry, std::string& directory) {
  const size_t first = entry.find('|');
  const size_t last = entry.rfind('|');
  if (first == std::string::npos || last == first) return false;
  const size_t start = first + 2;
  const size_t end = last - 1;  // one past the directory
  // Keeps the length from wrapping: "a||" gives start 3 and end 1.
  if (end <= start) return false;
  directory = entry.substr(start, end - start);
  return !directory.empty() && directory[0] == '/';
}

CZuError BackupFilesInLogManager::InitializeScan(const DBLogsScanInput& input) {
  m_mountPathsScanInfo.scanInput = input;
  GetSubclientMountpathListArgs_t request;
  request.appId = input.appId;
  request.flags[2] = 1;
  const unsigned long moverId = ClientIdOf(ArchiveRequest::ClientName(m_param));
  request.dataMoverClientId = moverId;
  FB_LOG(0, JobId(), "Using [%lu] as data mover id", moverId);
  GetSubclientMountpathListRet_t reply;
  const int result = ArMgrClientAPI().getSubclientMountpathList(&request, &reply);
  const unsigned long appId = static_cast<unsigned long>(input.appId);
  if (result != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, 1359,
                                   "Failed to get mount paths for appid=[%lu] error=[%d]", appId,
                                   result);
  if (reply.mountPaths.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, 1359, "Found no mount paths for appid=[%lu]", appId);
  // The list is added to and not cleared, so entries of an earlier call stay and the search below
  // keeps them from doubling.
  std::vector<MountPathInfo>& known = m_mountPathsScanInfo.mountPaths;
  for (const MountpathInfo_t& entry : reply.mountPaths) {
    MountPathInfo info;
    // A malformed entry is skipped, not fatal. If all are malformed this method still succeeds,
    // and it is FindPathsToSweep that then finds nothing to select.
    if (!MountPathDirectory(entry.mountPath, info.mountPath)) {
      FB_LOG(-1, JobId(), "Skipping malformed mount path [%s] for appid [%lu] pathid [%ld]",
             entry.mountPath.c_str(), appId, static_cast<long>(entry.pathId));
      continue;
    }
    info.dataMoverId = entry.dataMoverClientId;
    // Only picks the log line in FindPathsToSweep: an inactive mount path whose folder can be
    // reached is swept too.
    info.isActive = entry.status == 0 || entry.status == -1;
    // The first entry for a mover and path wins, with its status; a later one is logged but not
    // stored.
    if (std::find_if(known.begin(), known.end(), MountPathsComparator(info)) == known.end())
      known.push_back(info);
    FB_LOG(0, JobId(), "For appid [%lu] found DM [%lu] mountpath [%s] pathid [%ld]", appId,
           static_cast<unsigned long>(entry.dataMoverClientId), info.mountPath.c_str(),
           static_cast<long>(entry.pathId));
  }
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::FindPathsToSweep(std::set<std::string>& pathsToSweep) {
  if (!ArchiveRequest::HasClientEntity(m_param))
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80070057),
                                     "getArchiveIndexDM nullptr");
  const std::string clientName = ArchiveRequest::ClientName(m_param);
  const unsigned long localId = ClientIdOf(clientName);
  FB_LOG(3, JobId(), "Local clientname [%s] clientid [%lu]", clientName.c_str(), localId);
  for (const MountPathInfo& mount : m_mountPathsScanInfo.mountPaths) {
    FB_LOG(3, JobId(), "Local client [%lu] datapath DM [%lu]", localId,
           static_cast<unsigned long>(mount.dataMoverId));
    std::string path = mount.mountPath;
    (void)FXPath::Append(path, TX_DUMP_FOLDER, 0);
    CZuError err = AppendStagingSubDirectory(m_mountPathsScanInfo.scanInput, path);
    // Ends the whole search instead of skipping one mount path, because the same staging name is
    // used for them all.
    if (err.IsError())
      return err.Push(FX_HERE, "Failed to find the staging sub directory under mount path [%s]",
                      path.c_str());
    // Made before the folder is opened and kept to the end of this turn, so it covers the
    // ReachSweepPath call.
    Imitator imitator(path);
    bool throughLink = false;
    if (ReachSweepPath(JobId(), mount.mountPath, path, throughLink)) {
      // By now path is the resolved folder, so two mount paths leading to the same place give one
      // entry in the set.
      pathsToSweep.insert(path);
      FB_LOG(0, JobId(), "Selected  mount path [%s] to sweep from DM client [%lu]", path.c_str(),
             localId);
    } else if (throughLink) {
      // ReachSweepPath has already logged the link.
      continue;
    } else if (mount.isActive) {
      FB_LOG(2, JobId(), "Found no staging directory on active mount path [%s] on DM client [%lu]",
             mount.mountPath.c_str(), localId);
    } else {
      FB_LOG(2, JobId(), "Skipped  inactive mount path [%s] from DM client [%lu]",
             mount.mountPath.c_str(), localId);
    }
  }
  if (pathsToSweep.empty())
    return FXErrorUtil::ErrorHResult(FX_HERE, static_cast<int>(0x80004005),
                                     "Found no mount paths to sweep from DM client [%lu]", localId);
  return CZuError::Success();
}

bool BackupFilesInLogManager::ListedMountFolders(std::vector<std::string>& folders) const {
  folders.clear();
  bool known = true;
  for (const MountPathInfo& mount : m_mountPathsScanInfo.mountPaths) {
    std::string listed = mount.mountPath;
    while (listed.size() > 1 && listed.back() == '/') listed.pop_back();
    // The listed form goes in even when it cannot be resolved. Trailing slashes are cut first,
    // "/mnt/a//" to "/mnt/a", while "/" alone stays.
    folders.push_back(listed);
    std::string real;
    const CZuError err = CZuPath::RealPath(listed, real);
    if (err.IsError()) {
      FB_LOG(1, JobId(), "The real folder of mount path [%s] cannot be read [%s]", listed.c_str(),
             err.AsString(kErrorFormatShort).c_str());
      // The loop goes on, so false means that a resolved form is absent, not that the list is cut
      // short.
      known = false;
    } else {
      folders.push_back(real);
    }
  }
  return known;
}

CZuError BackupFilesInLogManager::AppendStagingSubDirectory(const DBLogsScanInput& input,
                                                            std::string& path) {
  CZuError err;
  const std::string& staging = input.stagingSubDirName;
  // The name is checked before it is joined, so a refused one leaves path as it was, and the error
  // below shows the path without it.
  if (!Utils::IsSafePathName(staging) || FXString::HoldsControlCharacter(staging))
    err = FXErrorUtil::ErrorWin32(FX_HERE, 22, "Invalid staging sub directory [%s]",
                                  staging.c_str());
  else
    err = FXPath::Append(path, staging, 0);
  if (err.IsError()) return err.Push(FX_HERE, "FXPath::Append failed for file [%s]", path.c_str());
  return CZuError::Success();
}

}  // namespace I2

MountPathsComparator::MountPathsComparator(I2::MountPathInfo wanted) : wanted_(std::move(wanted)) {}

// Both the mover and the path must agree: one directory listed for two movers stays two entries.
// The active state is not compared.
bool MountPathsComparator::operator()(const I2::MountPathInfo& candidate) const {
  return static_cast<uint64_t>(candidate.dataMoverId) == static_cast<uint64_t>(wanted_.dataMoverId) &&
         FXPath::IsSamePathAs(candidate.mountPath, wanted_.mountPath) != 0;
}
