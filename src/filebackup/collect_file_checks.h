// Small tests on collect files and entry names used by the scan. Pure or
// read-only; any thread.
#pragma once

#include <string>

#include "foundation/zu_string.h"

namespace I2 {

// True when the file holds nothing, and when its size cannot be read (a
// collect file never created), which is logged.
bool IsFileEmpty(const std::string& path);
// True when the name contains ".xml" anywhere.
bool IsXmlFile(CZuString name);

}  // namespace I2
