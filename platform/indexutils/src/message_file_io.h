// One message in one XML file, read and written under the lock of the
// file's folder (see dir_lock.h); writes replace the file by publishing a
// temporary one over it (FXFile::PublishFile: synced, renamed, folder synced).
#pragma once

#include <string>

#include "foundation/error.h"

class WQMessageBase;

CZuError ReadLockedMessageFile(const std::string& directory, const std::string& fileName,
                               WQMessageBase& message);
CZuError WriteLockedMessageFile(const std::string& directory, const std::string& fileName,
                                const WQMessageBase& message);
