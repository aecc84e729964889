// ArMgrClientAPI: the archive manager's client. Its answers come from the
// site store (site.db). Safe from any thread; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The answer of getArchGroup.
struct GetArchGroupRet_t {
  GetArchGroupRet_t() = default;
  uint32_t archGroupNumber = 0;
  uint64_t copyId = 0;
  std::string errorText;  // why the lookup failed; empty on success
};

// The request of getSubclientMountpathList: the application, eight flag
// bytes (the callers set the third) and the storage server's client id.
struct GetSubclientMountpathListArgs_t {
  uint64_t appId = 0;
  unsigned char flags[8] = {};
  uint64_t dataMoverClientId = 0;
};

// One mount path of the answer. The path string carries the directory
// between two bars with one character beside each: "|#<directory>#|".
struct MountpathInfo_t {
  int64_t pathId = 0;
  std::string mountPath;
  int64_t status = 0;  // 0 and -1: usable
  int64_t dataMoverClientId = 0;
  std::string reserved;
};

struct GetSubclientMountpathListRet_t {
  uint64_t reserved = 0;
  std::vector<MountpathInfo_t> mountPaths;
};

// The request of getAfileInfo: an archive file and its installation.
struct GetAfileInfoArgsHG_t {
  GetAfileInfoArgsHG_t() = default;
  uint64_t afileId = 0;
  uint32_t installationId = 0;
};

// The answer of getAfileInfo: the archive group number (the 32-bit
// property a carry-forward names the archive file by), then the archive
// file's name and state.
struct GetAfileInfoRetHG_t {
  GetAfileInfoRetHG_t() = default;
  ~GetAfileInfoRetHG_t() = default;
  uint32_t archGroupNumber = 0;
  std::string name;
  std::string state;
};

class ArMgrClientAPI {
 public:
  // The central server's current time, in seconds since the epoch: the
  // site's fixed time when site.db sets one, else the clock seam's calendar
  // time. 0 on success; on failure a non-zero code and time untouched.
  static int getHubvaneTime(unsigned long& time);

  // The archive group for archive files of (appId, installationId,
  // dataType): the application's own group, else the installation's group
  // for every application. 0 when found (ret filled); 2 when the site has
  // none (ret's error text says so); else the site store's error code.
  int getArchGroup(unsigned long appId, unsigned int installationId, int dataType,
                   GetArchGroupRet_t& ret);

  // The properties of archive file args->afileId from its record. 0 with
  // ret filled; 2 for an id the archive manager does not know; 22 for a
  // null argument; else the site store's error code.
  int getAfileInfo(GetAfileInfoArgsHG_t* args, GetAfileInfoRetHG_t* ret);

  // Every mount path of the application args->appId, in path-id order,
  // whichever storage server owns it (the flags and the storage server's id
  // do not narrow it). 0 with ret filled (possibly no entry); 22 for a null
  // argument; else the site store's error code.
  int getSubclientMountpathList(const GetSubclientMountpathListArgs_t* args,
                                GetSubclientMountpathListRet_t* ret);
};
