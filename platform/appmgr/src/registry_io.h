// Reading one registry file, shared by the reader and the writer.
#pragma once

#include <string>

#include "foundation/error.h"

// The whole text of the file; a file that does not exist reads as empty.
CZuError ReadRegistryFile(const std::string& file, std::string* text);
