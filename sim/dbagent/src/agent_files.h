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
// Copies the file at from to folder/name through folder/name.tmp, without
// group or others' write.
bool CopyAgentFile(const std::string& from, const std::string& folder, const std::string& name,
                   std::string& error);
// The Oracle part of the agent's ".xml": the SCN texts and their key.
struct OracleDetails {
  int64_t key = 0;
  std::string text;   // member 12
  std::string text2;  // member 16
  std::string extra;  // member 8
};

// The agent's ".xml": stream 1 started at startTime, with the Oracle part
// when oracle is given; empty when a text cannot be written as XML (a
// control character XML forbids).
std::string DiskBackupMetadata(int64_t startTime, const OracleDetails* oracle = nullptr);

}  // namespace dbagent
