/*
 * Turns the contents of one archive file into index commands and passes them to an
 * I2::IdxLoggingClient. Start announces the archive file and keeps the identifiers that Add
 * repeats in every item command; Finish has the client push its open logs for playback. Callers
 * get a writer only from a successful Start, so Add and Finish can rely on a client that took its
 * parameters. The destructor does not call Finish.
 */
#include "item_index.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/os.h"
#include "foundation/utf8_names.h"
#include "indexclient/idx_logging_client.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace backupmedia {

namespace {

constexpr uint32_t kCommand = Indexing::IdxCommand::kTag;
constexpr int64_t kItemCommand = 1;
constexpr int64_t kArchiveFileCommand = 3;

}  // namespace

CZuError ItemIndexWriter::Start(long long jobId, uint32_t installation, uint64_t appType,
                                const std::string& client, const std::string& backupSet,
                                uint64_t afileId, std::unique_ptr<ItemIndexWriter>& writer) {
  // Built in a local, so writer stays as it was if a step below fails. make_unique cannot be used,
  // as the constructor is private.
  std::unique_ptr<ItemIndexWriter> made(new ItemIndexWriter());
  made->client_ = std::make_unique<I2::IdxLoggingClient>();
  made->backupSet_ = backupSet;
  made->machine_ = client;
  made->afileId_ = afileId;
  CZuError err = made->client_->InitializeParams(
      static_cast<uint64_t>(jobId), 0, "DBLOGBACKUP_" + std::to_string(afileId), "", 0,
      installation, appType, 0, "", client, backupSet, true, true, nullptr, false, false);
  if (err.IsError()) return err.Push(FX_HERE);
  Indexing::IdxAfileInfo info;
  info.setint64(3, 3, static_cast<int64_t>(afileId), Indexing::IdxAfileInfo::kTag, 0x8e6b06);
  Indexing::IdxCommand open;
  // The command kind goes in at 1 and its payload at 4; Add sends kind 1 with payloads at 2 and 3.
  open.setint64(1, 1, kArchiveFileCommand, kCommand, 0xb25794);
  open.setObjectAccessor(info, 4, 4, kCommand, 0x11bfab);
  err = made->client_->GotCommand(open);
  if (err.IsError()) return err.Push(FX_HERE);
  writer = std::move(made);
  return CZuError::Success();
}

// Defined here because unique_ptr must see the whole IdxLoggingClient to delete it, and the header
// only declares it.
ItemIndexWriter::~ItemIndexWriter() = default;

CZuError ItemIndexWriter::Add(const std::string& path, uint64_t size, uint64_t offset,
                              bool onDisk) {
  struct stat st {};
  // A failed Lstat is not an error: the item is indexed with time 0. For a symbolic link the time
  // is the link's own.
  const long long mtime = onDisk && FXOs::Get().Lstat(path.c_str(), &st) == 0
                              ? static_cast<long long>(st.st_mtime)
                              : 0;
  // Large enough for the widest values: 27 characters of labels and spaces plus four numbers of up
  // to 20 characters make 107, and the terminator 108.
  char data[160];
  std::snprintf(data, sizeof data, "size=%llu mtime=%lld afile=%llu offset=%llu",
                static_cast<unsigned long long>(size), mtime,
                static_cast<unsigned long long>(afileId_), static_cast<unsigned long long>(offset));
  Indexing::IdxCommandRecord record;
  constexpr uint32_t kRecord = Indexing::IdxCommandRecord::kTag;
  record.setstring(18, 33, fxnames::IndexForm(path), kRecord, WQFieldNameHash("itemPath"));
  record.setstring(19, 34, data, kRecord, WQFieldNameHash("itemData"));
  Indexing::IdxCommandItem item;
  item.setObjectAccessor(record, 1, 1, Indexing::IdxCommandItem::kTag, 0x85cd80);
  IdxMetadata::IdxDbInfo db;
  constexpr uint32_t kDb = IdxMetadata::IdxDbInfo::kTag;
  db.setstring(1, 1, backupSet_, kDb, 0x74597c);
  db.setstring(2, 5, machine_, kDb, 0xb81ac0);
  db.setstring(3, 9, "1", kDb, 0xa582d8);
  Indexing::IdxCommand command;
  command.setint64(1, 1, kItemCommand, kCommand, 0xb25794);
  command.setObjectAccessor(item, 2, 2, kCommand, 0x317b13);
  command.setObjectAccessor(db, 3, 3, kCommand, 0x2c764c);
  CZuError err = client_->GotCommand(command);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

CZuError ItemIndexWriter::Finish() {
  CZuError err = client_->PushAllOpenLogsForPlayback();
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace backupmedia
