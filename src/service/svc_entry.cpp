// The library's entry: its one exported function hands the host the
// process's service object.
#include "service/log_manager_svc_interface.h"

I2::LogManagerSvcInterface* GetLogManagerSvcLibInstance() {
  // Made by the first call (the host's, before any service thread exists)
  // and never deleted.
  static I2::LogManagerSvcInterface* const gAppPtr = new I2::LogManagerSvcInterface();
  return gAppPtr;
}

extern "C" __attribute__((visibility("default"))) IOnDemandSvcInterface*
GetOnDemandSvcLibInstance() {
  return GetLogManagerSvcLibInstance();
}
