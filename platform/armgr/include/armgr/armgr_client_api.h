// ArMgrClientAPI: the archive manager's client. Its answers come from the
// site store (site.db). Safe from any thread; keeps nothing between calls.
#pragma once

class ArMgrClientAPI {
 public:
  // The central server's current time, in seconds since the epoch: the
  // site's fixed time when site.db sets one, else the clock seam's calendar
  // time. 0 on success; on failure a non-zero code and time untouched.
  static int getHubvaneTime(unsigned long& time);
};
