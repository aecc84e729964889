// ArMgrClientAPI: the archive manager's client. Its answers come from the
// site store (site.db). Safe from any thread; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <string>

// The answer of getArchGroup.
struct GetArchGroupRet_t {
  GetArchGroupRet_t() = default;
  uint32_t archGroupNumber = 0;
  uint64_t copyId = 0;
  std::string errorText;  // why the lookup failed; empty on success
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
};
