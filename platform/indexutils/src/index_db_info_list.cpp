/*
 * Converts between IndexDbInfoRecord vectors and the list field that two message classes have in
 * common. Reader and writer first check the class of the message, then address the list by the
 * message's own tag, so one pair of functions serves both classes. The field numbers and hashes
 * used for an entry must stay the same on both sides.
 */
#include "indexutils/index_db_info_list.h"

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace I2::Utils {

namespace {

constexpr uint32_t kInfoTag = App::IndexDbInfo::kTag;
constexpr uint32_t kDbNameHash = 0x74597c;
constexpr uint32_t kBackupSetHash = 0xe8cdc9;
constexpr uint32_t kTransactionIdHash = 0xb79c99;
constexpr uint32_t kKnownHash = WQFieldNameHash("dbKnown");
constexpr uint32_t kListHash = WQFieldNameHash("indexDbInfos");

bool IsListClass(const WQMessageBase& list) {
  return list.getTagID() == App::GetIndexDBInfo::kTag ||
         list.getTagID() == App::UpdateIndexDBTransactionInfo::kTag;
}

}  // namespace

std::vector<IndexDbInfoRecord> ReadIndexDbInfoList(WQMessageBase& list) {
  std::vector<IndexDbInfoRecord> records;
  // A message of another class and one whose list is not set both give an empty result, which the
  // caller cannot tell apart.
  if (!IsListClass(list) || !list.isSet(1, list.getTagID(), kListHash)) return records;
  for (const WQMessageBase& info : list.getlistobject(1, 1, list.getTagID(), kListHash, true)) {
    // Entries of another class are skipped, so the result can be shorter than the list.
    if (info.getTagID() != kInfoTag) continue;
    IndexDbInfoRecord record;
    record.dbName = info.getstring(1, 1, kInfoTag, kDbNameHash);
    record.backupSet = info.getstring(6, 12, kInfoTag, kBackupSetHash);
    // The integer getter takes only the second of the two numbers the setter uses: written with 7
    // and 16, read with 16.
    record.transactionId = info.getint64(16, kInfoTag, kTransactionIdHash);
    record.known = static_cast<int32_t>(info.getint64(21, kInfoTag, kKnownHash));
    records.push_back(std::move(record));
  }
  return records;
}

void WriteIndexDbInfoList(WQMessageBase& list, const std::vector<IndexDbInfoRecord>& records) {
  // A message of another class is left untouched, and the caller gets no sign of it.
  if (!IsListClass(list)) return;
  std::vector<WQMessageBase> infos;
  for (const IndexDbInfoRecord& record : records) {
    App::IndexDbInfo info;
    info.setstring(1, 1, record.dbName, kInfoTag, kDbNameHash);
    info.setstring(6, 12, record.backupSet, kInfoTag, kBackupSetHash);
    info.setint64(7, 16, record.transactionId, kInfoTag, kTransactionIdHash);
    info.setint64(8, 21, record.known, kInfoTag, kKnownHash);
    infos.push_back(info);
  }
  list.setlistobject(1, 1, &infos, list.getTagID(), kListHash);
}

}  // namespace I2::Utils
