// SiteStore: the virtual machines of a job.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Stores the virtual machines of a job as an ordered list. PutJobVms replaces the list as a whole:
// it deletes the old rows and inserts the new ones in one transaction, so the old list stays if a
// step fails. An empty vector therefore clears the list. ListJobVms returns the rows in the order
// they were given.
CZuError SiteStore::PutJobVms(uint64_t jobId, const std::vector<SiteJobVm>& vms) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  if (!err.IsError()) {
    SqlStatement stmt(db_, statements_.get());
    err = stmt.Prepare("DELETE FROM job_vms WHERE job_id = ?1");
    if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
    if (!err.IsError()) err = stmt.Run();
  }
  // Numbers the rows from 0 in vector order. Position and job id form the primary key, so the same
  // guid may occur twice in a list, and the old rows must be gone before position 0 is used again.
  int64_t position = 0;
  for (const SiteJobVm& vm : vms) {
    // Also catches a failed Begin or delete, so nothing is inserted after an error; the commit
    // below is then skipped.
    if (err.IsError()) break;
    SqlStatement stmt(db_, statements_.get());
    err = stmt.Prepare(
        "INSERT INTO job_vms(job_id, position, guid, db_group, description, skip, size, size_set)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
    if (!err.IsError()) err = stmt.Bind(2, position++);
    if (!err.IsError()) err = stmt.Bind(3, vm.guid);
    if (!err.IsError()) err = stmt.Bind(4, vm.dbGroup);
    if (!err.IsError()) err = stmt.Bind(5, vm.description);
    if (!err.IsError()) err = stmt.Bind(6, static_cast<int64_t>(vm.skip ? 1 : 0));
    if (!err.IsError()) err = stmt.Bind(7, vm.size);
    // Kept apart from the size, so that a size of 0 with the mark set stays distinct from a 0
    // without it.
    if (!err.IsError()) err = stmt.Bind(8, static_cast<int64_t>(vm.sizeSet ? 1 : 0));
    if (!err.IsError()) err = stmt.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to store the virtual machines of job %llu",
                    static_cast<unsigned long long>(jobId));
  return CZuError::Success();
}

// A job without stored machines gives an empty list and success. Entries are added as they are
// read, so the list is complete only when the call succeeds.
CZuError SiteStore::ListJobVms(uint64_t jobId, std::vector<SiteJobVm>& vms) {
  vms.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT guid, db_group, description, skip, size, size_set FROM job_vms"
      " WHERE job_id = ?1 ORDER BY position");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteJobVm vm;
    vm.guid = stmt.Text(0);
    vm.dbGroup = stmt.Text(1);
    vm.description = stmt.Text(2);
    vm.skip = stmt.Int(3) != 0;
    vm.size = stmt.Int(4);
    vm.sizeSet = stmt.Int(5) != 0;
    vms.push_back(std::move(vm));
    err = stmt.Step(row);
  }
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to list the virtual machines of job %llu",
                    static_cast<unsigned long long>(jobId));
  return CZuError::Success();
}
