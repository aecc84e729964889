// The one file copy of the library (CZuDirectory::Copy, FXFile::TXCopyFile):
// a regular file, no link followed at either end, written owner-only under a
// hidden ".part" name beside the target and published by FXFile::PublishFile.
// Private to the library; any thread.
#pragma once

#include <string>

#include "foundation/error.h"

namespace fxos {

CZuError CopyRegularFile(const std::string& from, const std::string& to);

}  // namespace fxos
