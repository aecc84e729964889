// SiteStore: the archive manager's groups, archive files and their items.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Stores archive groups and follows archive files from creation to their end. FindArchiveGroup
// picks the group for an application, CreateArchiveFile adds a row in state open, and
// EndArchiveFile moves it once to closed or failed, writing the items when it closes. The list
// methods collect ids under mu_, release it, and let ArchiveFilesOf load the rows through
// GetArchiveFile, which takes mu_ itself. Unsigned 64-bit values pass through signed SQLite
// integers and are cast back on reading.
CZuError SiteStore::PutArchiveGroup(const SiteArchiveGroup& group) {
  if (group.groupNumber == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "An archive group number is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT OR REPLACE INTO archive_groups(group_number, app_id, installation_id, data_type,"
      " copy_id) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(group.groupNumber));
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(group.appId));
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(group.installationId));
  if (!err.IsError()) err = stmt.Bind(4, static_cast<int64_t>(group.dataType));
  if (!err.IsError()) err = stmt.Bind(5, static_cast<int64_t>(group.copyId));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store archive group %u", group.groupNumber);
  return CZuError::Success();
}

// Looks for a group of the given installation and data type, either for this application or for
// app_id 0, which serves as the fallback. The returned group.appId comes from the row, so it is 0
// when the fallback was chosen.
CZuError SiteStore::FindArchiveGroup(uint64_t appId, uint32_t installationId, int32_t dataType,
                                     bool& found, SiteArchiveGroup& group) {
  found = false;
  group = SiteArchiveGroup();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  // Descending app_id puts the application's own row ahead of the fallback. For appId 7, with
  // group 3 under app 0 and group 9 under app 7, group 9 wins. Among equal app ids the lowest
  // group number is taken.
  CZuError err = stmt.Prepare(
      "SELECT group_number, app_id, copy_id FROM archive_groups"
      " WHERE installation_id = ?2 AND data_type = ?3 AND (app_id = ?1 OR app_id = 0)"
      " ORDER BY app_id DESC, group_number LIMIT 1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(appId));
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(installationId));
  if (!err.IsError()) err = stmt.Bind(3, static_cast<int64_t>(dataType));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to look up the archive group");
  if (found) {
    group.groupNumber = static_cast<uint32_t>(stmt.Int(0));
    group.appId = static_cast<uint64_t>(stmt.Int(1));
    group.installationId = installationId;
    group.dataType = dataType;
    group.copyId = static_cast<uint64_t>(stmt.Int(2));
  }
  return CZuError::Success();
}

// Inserts the row as open whatever file.state says, then fills in the new id, state and zero
// totals in the caller's object. On failure the object is left unchanged.
CZuError SiteStore::CreateArchiveFile(SiteArchiveFile& file) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "INSERT INTO archive_files(name, job_id, client, app_id, app_type, backup_level, data_type,"
      " group_number, copy_id, hubgroup_id, state, writer_pid, create_time, restart_context, flags)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'open', ?11, ?12, ?13, ?14)");
  if (!err.IsError()) err = stmt.Bind(1, file.name);
  if (!err.IsError()) err = stmt.Bind(2, file.jobId);
  if (!err.IsError()) err = stmt.Bind(3, file.client);
  if (!err.IsError()) err = stmt.Bind(4, static_cast<int64_t>(file.appId));
  if (!err.IsError()) err = stmt.Bind(5, static_cast<int64_t>(file.appType));
  if (!err.IsError()) err = stmt.Bind(6, static_cast<int64_t>(file.backupLevel));
  if (!err.IsError()) err = stmt.Bind(7, static_cast<int64_t>(file.dataType));
  if (!err.IsError()) err = stmt.Bind(8, static_cast<int64_t>(file.groupNumber));
  if (!err.IsError()) err = stmt.Bind(9, static_cast<int64_t>(file.copyId));
  if (!err.IsError()) err = stmt.Bind(10, static_cast<int64_t>(file.hubgroupId));
  if (!err.IsError()) err = stmt.Bind(11, file.writerPid);
  if (!err.IsError()) err = stmt.Bind(12, file.createTime);
  if (!err.IsError()) err = stmt.Bind(13, static_cast<int64_t>(file.restartContext));
  if (!err.IsError()) err = stmt.Bind(14, static_cast<int64_t>(file.flags));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to record archive file [%s]", file.name.c_str());
  // The last rowid belongs to the connection, not to this statement, so it must be read before mu_
  // is released, or another insert could replace it.
  file.afileId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  file.state = "open";
  file.itemCount = 0;
  file.bytes = 0;
  return CZuError::Success();
}

// Changes the context whatever state the file is in. An UPDATE that matches no row is not an error
// in SQLite, so an unknown id is not reported here.
CZuError SiteStore::SetArchiveFileRestartContext(uint64_t afileId, uint32_t context) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare("UPDATE archive_files SET restart_context = ?2 WHERE afile_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(afileId));
  if (!err.IsError()) err = stmt.Bind(2, static_cast<int64_t>(context));
  if (!err.IsError()) err = stmt.Run();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to record the restart context of archive file %llu",
                    static_cast<unsigned long long>(afileId));
  return CZuError::Success();
}

// Ends an open file. With closed true it records the totals and the items; with closed false it
// marks the file failed, stores zero for both totals and ignores items and bytes. The state change
// and the item rows share one transaction, committed only after the last insert succeeded, so a
// closed file is not committed with part of its list.
CZuError SiteStore::EndArchiveFile(uint64_t afileId, bool closed,
                                   const std::vector<SiteArchiveItem>& items, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mu_);
  // Locals are destroyed in reverse order, so the update statement goes before the transaction
  // object, and both go while mu_ is still held. Keep this declaration order.
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  SqlStatement update(db_, statements_.get());
  if (!err.IsError()) {
    // The state condition makes ending a one-time step: a second call for the same file matches no
    // row and cannot overwrite the first result.
    err = update.Prepare(
        "UPDATE archive_files SET state = ?2, item_count = ?3, bytes = ?4"
        " WHERE afile_id = ?1 AND state = 'open'");
  }
  if (!err.IsError()) err = update.Bind(1, static_cast<int64_t>(afileId));
  if (!err.IsError()) err = update.Bind(2, std::string(closed ? "closed" : "failed"));
  if (!err.IsError()) err = update.Bind(3, static_cast<int64_t>(closed ? items.size() : 0));
  if (!err.IsError()) err = update.Bind(4, static_cast<int64_t>(closed ? bytes : 0));
  if (!err.IsError()) err = update.Run();
  // Zero changed rows means the id is unknown or the file has already ended. The count describes
  // the connection's latest completed write, so it must be read before the item inserts run.
  if (!err.IsError() && sqlite3_changes(db_) == 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 17, "Archive file %llu is not open",
                                   static_cast<unsigned long long>(afileId));
  // The index becomes seq, which preserves the caller's order: three items get 0, 1 and 2, and
  // item_count is 3. A failed file skips the loop, and the first failing insert ends it.
  for (size_t i = 0; closed && !err.IsError() && i < items.size(); ++i) {
    SqlStatement insert(db_, statements_.get());
    err = insert.Prepare(
        "INSERT INTO archive_items(afile_id, seq, path, size, crc32, data_offset, swept)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!err.IsError()) err = insert.Bind(1, static_cast<int64_t>(afileId));
    if (!err.IsError()) err = insert.Bind(2, static_cast<int64_t>(i));
    if (!err.IsError()) err = insert.Bind(3, items[i].path);
    if (!err.IsError()) err = insert.Bind(4, static_cast<int64_t>(items[i].size));
    if (!err.IsError()) err = insert.Bind(5, static_cast<int64_t>(items[i].crc32));
    if (!err.IsError()) err = insert.Bind(6, static_cast<int64_t>(items[i].dataOffset));
    if (!err.IsError()) err = insert.Bind(7, static_cast<int64_t>(items[i].swept ? 1 : 0));
    if (!err.IsError()) err = insert.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to end archive file %llu",
                    static_cast<unsigned long long>(afileId));
  return CZuError::Success();
}

// An unknown id is a success with found false and a default file. This method locks mu_, so it
// must not be called by code that already holds it.
CZuError SiteStore::GetArchiveFile(uint64_t afileId, bool& found, SiteArchiveFile& file) {
  found = false;
  file = SiteArchiveFile();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT name, job_id, client, app_id, app_type, backup_level, data_type, group_number,"
      " copy_id, hubgroup_id, state, item_count, bytes, writer_pid, create_time, restart_context,"
      " flags FROM archive_files"
      " WHERE afile_id = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(afileId));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError()) return err.Push(FX_HERE);
  if (found) {
    // The numbers passed to Text and Int are positions in the SELECT list, from name at 0 to flags
    // at 16. A column inserted in the middle shifts all those after it.
    file.afileId = afileId;
    file.name = stmt.Text(0);
    file.jobId = stmt.Int(1);
    file.client = stmt.Text(2);
    file.appId = static_cast<uint64_t>(stmt.Int(3));
    file.appType = static_cast<int32_t>(stmt.Int(4));
    file.backupLevel = static_cast<int32_t>(stmt.Int(5));
    file.dataType = static_cast<int32_t>(stmt.Int(6));
    file.groupNumber = static_cast<uint32_t>(stmt.Int(7));
    file.copyId = static_cast<uint64_t>(stmt.Int(8));
    file.hubgroupId = static_cast<uint32_t>(stmt.Int(9));
    file.state = stmt.Text(10);
    file.itemCount = static_cast<uint64_t>(stmt.Int(11));
    file.bytes = static_cast<uint64_t>(stmt.Int(12));
    file.writerPid = stmt.Int(13);
    file.createTime = stmt.Int(14);
    file.restartContext = static_cast<uint32_t>(stmt.Int(15));
    file.flags = static_cast<uint64_t>(stmt.Int(16));
  }
  return CZuError::Success();
}

// Returns a job's files in any state, in ascending id order. An unknown job gives an empty list
// and success.
CZuError SiteStore::ListJobArchiveFiles(int64_t jobId, std::vector<SiteArchiveFile>& files) {
  files.clear();
  std::vector<uint64_t> ids;
  {
    // This scope must end before ArchiveFilesOf is called: GetArchiveFile locks mu_ again, and
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(mu_);
    SqlStatement stmt(db_, statements_.get());
    CZuError err =
        stmt.Prepare("SELECT afile_id FROM archive_files WHERE job_id = ?1 ORDER BY afile_id");
    if (!err.IsError()) err = stmt.Bind(1, jobId);
    bool row = false;
    if (!err.IsError()) err = stmt.Step(row);
    while (!err.IsError() && row) {
      ids.push_back(static_cast<uint64_t>(stmt.Int(0)));
      err = stmt.Step(row);
    }
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return ArchiveFilesOf(ids, files);
}

// The state is tested only while the ids are collected. A file that ends before its row is loaded
// is still returned, with its new state, so callers that depend on it should look at file.state.
CZuError SiteStore::ListOpenArchiveFiles(const std::string& client,
                                        std::vector<SiteArchiveFile>& files) {
  files.clear();
  std::vector<uint64_t> ids;
  {
    // Locked only for the id query, for the same reason as in ListJobArchiveFiles.
    std::lock_guard<std::mutex> guard(mu_);
    SqlStatement stmt(db_, statements_.get());
    CZuError err = stmt.Prepare(
        "SELECT afile_id FROM archive_files WHERE client = ?1 AND state = 'open'"
        " ORDER BY afile_id");
    if (!err.IsError()) err = stmt.Bind(1, client);
    bool row = false;
    if (!err.IsError()) err = stmt.Step(row);
    while (!err.IsError() && row) {
      ids.push_back(static_cast<uint64_t>(stmt.Int(0)));
      err = stmt.Step(row);
    }
    if (err.IsError()) return err.Push(FX_HERE);
  }
  return ArchiveFilesOf(ids, files);
}

// Loads the files one by one in the order of ids. The caller must not hold mu_. On an error the
// list is emptied, so no partial result is returned.
CZuError SiteStore::ArchiveFilesOf(const std::vector<uint64_t>& ids,
                                   std::vector<SiteArchiveFile>& files) {
  files.clear();
  for (uint64_t id : ids) {
    bool found = false;
    SiteArchiveFile file;
    CZuError err = GetArchiveFile(id, found, file);
    if (err.IsError()) {
      files.clear();
      return err.Push(FX_HERE);
    }
    // mu_ is free between collecting the ids and each load, so a row may have gone in the
    // meantime; such an id is skipped rather than treated as an error.
    if (found) files.push_back(std::move(file));
  }
  return CZuError::Success();
}

// Returns the items in seq order, the order in which EndArchiveFile received them. An unknown id
// or a file without items gives an empty list and success.
CZuError SiteStore::ListArchiveItems(uint64_t afileId, std::vector<SiteArchiveItem>& items) {
  items.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err =
      stmt.Prepare("SELECT path, size, crc32, data_offset, swept FROM archive_items"
                   " WHERE afile_id = ?1 ORDER BY seq");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(afileId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteArchiveItem item;
    item.path = stmt.Text(0);
    item.size = static_cast<uint64_t>(stmt.Int(1));
    item.crc32 = static_cast<uint32_t>(stmt.Int(2));
    item.dataOffset = static_cast<uint64_t>(stmt.Int(3));
    item.swept = stmt.Int(4) != 0;
    items.push_back(std::move(item));
    err = stmt.Step(row);
  }
  // A failure in the middle of reading drops the items gathered so far, so the caller never takes
  // a partial list for the whole one.
  if (err.IsError()) {
    items.clear();
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}
