// The one file copy of the library (CZuDirectory::Copy, FXFile::TXCopyFile):
// a regular file, no link followed at either end, written owner-only under a
// hidden ".part" name beside the target and published by FXFile::PublishFile.
// Private to the library; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace fxos {

CZuError CopyRegularFile(const std::string& from, const std::string& to);
// The hidden name a copy to the file named name is written under
// (".<name>.<pid>.part"), and whether a name is one (with its writer).
std::string CopyTempName(const std::string& name);
bool ParseCopyTempName(const std::string& name, int64_t& writerPid);

}  // namespace fxos
