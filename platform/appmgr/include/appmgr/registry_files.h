// The registry files of the site and a small writer for tests and tools.
// SetValue rewrites the whole file under a temporary name and publishes it
// (FXFile::PublishFile), so a reader sees the old file or the new one, never
// a part, and a crash after SetValue keeps the new one.
// Writers in this process are serialised by one lock; readers take no lock.
// Lock order: the writers' lock is taken alone (nothing else under it).
#pragma once

#include <string>

#include "foundation/error.h"

namespace PlatformRegistry {

// <site>/registry.ini
std::string SiteFile();
// <site>/machines/<client>/registry.ini
std::string MachineFile(const std::string& clientName);

// Sets name = value in [section] of the given file, creating the file, the
// section or the value as needed; other lines are kept. Fails with error 87
// when the section, name or value cannot be written as one INI line, and with
// the errno of the file operation that failed.
CZuError SetValue(const std::string& file, const std::string& section, const std::string& name,
                  const std::string& value);

// Removes name from [section] of the given file (every line of it); a
// missing file or value is left as it is.
CZuError RemoveValue(const std::string& file, const std::string& section,
                     const std::string& name);

}  // namespace PlatformRegistry
