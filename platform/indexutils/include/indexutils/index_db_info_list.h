// The list of App::IndexDbInfo records that App::GetIndexDBInfo and
// App::UpdateIndexDBTransactionInfo carry (field 1), as plain values.
// Pure functions on messages the caller holds; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class WQMessageBase;

namespace I2::Utils {

struct IndexDbInfoRecord {
  std::string backupSet;      // field 6
  std::string dbName;         // field 1
  int64_t transactionId = 0;  // field 7
  int32_t known = 0;          // index 21: above 0 when the server knows the database
};

// The records of list (an App::GetIndexDBInfo or an
// App::UpdateIndexDBTransactionInfo); empty for another class.
std::vector<IndexDbInfoRecord> ReadIndexDbInfoList(WQMessageBase& list);
// Replaces the list of list (same classes) with records.
void WriteIndexDbInfoList(WQMessageBase& list, const std::vector<IndexDbInfoRecord>& records);

}  // namespace I2::Utils
