/*
 * Builds an action log from a header message, which carries the application type and GUID,
 * followed by one command message for each content item in the order given. Command wraps an
 * item's path and data, together with the database name, into one such message. The log is written
 * under a temporary name and renamed at the end, so a program looking for the path does not meet a
 * log still being written. Failures show up as test failures, since nothing is returned.
 */
#include "testsupport/action_log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/file.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"

namespace testsupport {

namespace {

Indexing::IdxCommand Command(const std::string& dbName, const std::string& itemPath,
                             const std::string& data) {
  Indexing::IdxCommandRecord record;
  constexpr uint32_t kRecordTag = Indexing::IdxCommandRecord::kTag;
  record.setstring(18, 33, itemPath, kRecordTag, WQFieldNameHash("itemPath"));
  record.setstring(19, 34, data, kRecordTag, WQFieldNameHash("itemData"));
  Indexing::IdxCommandItem item;
  item.setObjectAccessor(record, 1, 1, Indexing::IdxCommandItem::kTag, 0x85cd80);
  IdxMetadata::IdxDbInfo database;
  database.setstring(1, 1, dbName, IdxMetadata::IdxDbInfo::kTag, 0x74597c);
  Indexing::IdxCommand command;
  constexpr uint32_t kCommandTag = Indexing::IdxCommand::kTag;
  command.setint64(1, 1, 1, kCommandTag, 0xb25794);
  command.setObjectAccessor(item, 2, 2, kCommandTag, 0x317b13);
  command.setObjectAccessor(database, 3, 3, kCommandTag, 0x2c764c);
  return command;
}

}  // namespace

void WriteActionLog(const std::string& path, const ActionLogContent& content) {
  Indexing::ActionLogHeader header;
  Indexing::StreamInfo info;
  info.setint64(4, 4, content.appType, Indexing::StreamInfo::kTag, 0xad84fb);
  info.setstring(5, 5, content.appGuid, Indexing::StreamInfo::kTag, 0xa7102a);
  header.setObjectAccessor(info, 1, 1, Indexing::ActionLogHeader::kTag, 0xc4684e);
  const std::string temp = path + ".tmp";
  CZuFile log;
  // ASSERT leaves only this function; the calling test goes on unless it checks for a fatal
  // failure itself.
  ASSERT_FALSE(log.Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600).IsError()) << temp;
  {
    // The handler holds a pointer to log, so this inner scope ends it before log is closed.
    WQMessageBaseFileHandler handler(&log);
    EXPECT_EQ(handler.AddObjectToFile(header), 0) << temp;
    for (const auto& [itemPath, data] : content.items) {
      Indexing::IdxCommand command = Command(content.dbName, itemPath, data);
      EXPECT_EQ(handler.AddObjectToFile(command), 0) << temp;
    }
  }
  EXPECT_FALSE(log.Close().IsError()) << temp;
  EXPECT_EQ(std::rename(temp.c_str(), path.c_str()), 0) << path;
}

}  // namespace testsupport
