// Writes a file others read: the text goes into a hidden temporary beside
// it and is published over the file by FXFile::PublishFile (synced,
// renamed, its folder synced). Through the OS seam; any
// thread. On failure nothing is left behind and the file is as it was.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/error.h"

namespace I2::Utils {

CZuError ReplaceFileContent(const std::string& path, const std::string& text, mode_t mode);

}  // namespace I2::Utils
