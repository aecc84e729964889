// What the agents write: each file complete under a ".tmp" name first and
// renamed when done, as an agent does. One thread; false with the reason in
// error on failure.
#pragma once

#include <cstdint>
#include <string>

namespace dbagent {

// <mount>/TX_APP_DUMPS/<guid>, made when missing.
bool DumpFolder(const std::string& mount, const std::string& guid, std::string& folder,
                std::string& error);
// Writes text as folder/name through folder/name.tmp.
bool WriteAgentFile(const std::string& folder, const std::string& name, const std::string& text,
                    std::string& error);
// Copies the file at from to folder/name through folder/name.tmp.
bool CopyAgentFile(const std::string& from, const std::string& folder, const std::string& name,
                   std::string& error);
// The agent's ".xml": stream 1 started at startTime.
std::string DiskBackupMetadata(int64_t startTime);

}  // namespace dbagent
