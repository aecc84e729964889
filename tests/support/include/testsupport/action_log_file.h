// An action log written as the index client writes one: its
// Indexing::ActionLogHeader (the stream's details), then one
// Indexing::IdxCommand per item. Test helper: any failure is a test failure;
// the file is written under a temporary name and renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ActionLogContent {
  int64_t appType = 0;   // the stream's application type
  std::string appGuid;   // the name that stands for the database
  std::string dbName;    // the database of the commands
  // One command (type 1) per item: (item path, item data).
  std::vector<std::pair<std::string, std::string>> items;
};

void WriteActionLog(const std::string& path, const ActionLogContent& content);

}  // namespace testsupport
