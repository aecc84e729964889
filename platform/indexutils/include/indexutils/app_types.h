// Platform decisions on application types that switch steps of the
// archive-index job on or off. Pure functions except the setting read;
// any thread.
//
// File-system application types (isFileSystemAppType):
//   29 Unix file system, 33 Windows file system, 64 NAS file system,
//   89 cloud apps file system, 106 virtual server (file view)
#pragma once

#include <cstdint>

// True for the file-system application types in the table above.
bool isFileSystemAppType(int appType);

namespace I2 {

// True when the index setting "ENABLE_BL_EXTENT_VALIDATION" is set
// non-zero, the flag word has 0x40 (block-level backup) and the index
// application type is not a file-system type. This platform keeps no extent
// bitmap, so nothing more is asked.
bool ShouldPerformExtentValidation(int idxAppType, uint32_t flags);

}  // namespace I2
