// StreamSetupParams: the option flags of a backup stream set-up, filled by
// the log-manager file backup before it sets up its stream. A plain value.
#pragma once

namespace I2::Utils {

struct StreamSetupParams {
  bool flag1 = false;
  bool flag2 = false;
  bool flag3 = false;
};

}  // namespace I2::Utils
