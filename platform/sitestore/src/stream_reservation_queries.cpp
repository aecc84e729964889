// SiteStore: the media streams reserved for jobs.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Grants a stream when fewer than siteStreams reservations, of all jobs together, are unreleased.
// With siteStreams 4 and three unreleased rows a fourth is inserted; with four, the call returns
// success with granted false and rcid 0, so a caller must look at granted and not only at the
// error. A limit of 0 or less grants nothing.
CZuError SiteStore::ReserveStream(uint32_t jobId, int64_t siteStreams,
                                  const SiteStreamHolder& holder, bool& granted, uint32_t& rcid) {
  granted = false;
  rcid = 0;
  if (jobId == 0) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "A job id is required");
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  // Begin takes the write lock at once, so no other connection can reserve between the count and
  // the insert and push the total past siteStreams.
  CZuError err = txn.Begin();
  SqlStatement count(db_, statements_.get());
  if (!err.IsError())
    err = count.Prepare("SELECT COUNT(*) FROM stream_reservations WHERE released = 0");
  bool row = false;
  if (!err.IsError()) err = count.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to count the reserved streams");
  if (row && count.Int(0) >= siteStreams) return CZuError::Success();
  SqlStatement insert(db_, statements_.get());
  err = insert.Prepare(
      "INSERT INTO stream_reservations(job_id, holder_client, holder_pid) VALUES(?1, ?2, ?3)");
  if (!err.IsError()) err = insert.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = insert.Bind(2, holder.client);
  if (!err.IsError()) err = insert.Bind(3, holder.pid);
  if (!err.IsError()) err = insert.Run();
  // The rowid of the new row serves as its rcid. It is the connection's latest insert, so it is
  // read under the lock; after a failed insert it is not handed out, because err is set.
  const uint32_t id = static_cast<uint32_t>(sqlite3_last_insert_rowid(db_));
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to reserve a stream for job %u", jobId);
  // Outputs are set after the commit, so a failed one never reports a stream that was rolled back.
  granted = true;
  rcid = id;
  return CZuError::Success();
}

// Adds one take to an unreleased reservation of the job. An rcid other than 0 picks that
// reservation even if it was taken before, so several pipelines can share it; rcid 0 picks the
// lowest one not taken yet. With 11 taken once and 12 untaken, rcid 0 takes 12 and rcid 11 takes
// 11 again. No match is a success with found false.
CZuError SiteStore::TakeStreamReservation(uint32_t jobId, uint32_t rcid,
                                          const SiteStreamHolder& holder, bool& found,
                                          uint32_t& taken) {
  found = false;
  taken = 0;
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  SqlStatement select(db_, statements_.get());
  if (!err.IsError())
    err = select.Prepare(
        "SELECT rcid FROM stream_reservations WHERE job_id = ?1 AND released = 0 AND"
        " ((?2 != 0 AND rcid = ?2) OR (?2 = 0 AND taken = 0)) ORDER BY rcid LIMIT 1");
  if (!err.IsError()) err = select.Bind(1, static_cast<int64_t>(jobId));
  if (!err.IsError()) err = select.Bind(2, static_cast<int64_t>(rcid));
  bool row = false;
  if (!err.IsError()) err = select.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to look up the streams of job %u", jobId);
  if (!row) return CZuError::Success();
  const uint32_t id = static_cast<uint32_t>(select.Int(0));
  SqlStatement update(db_, statements_.get());
  // Both counts go up here, but EndStreamReservationTake lowers only holding, so taken still tells
  // of past takes. The holder columns are overwritten and name the latest taker; stream_takes gets
  // a row for each take.
  err = update.Prepare(
      "UPDATE stream_reservations SET taken = taken + 1, holding = holding + 1,"
      " holder_client = ?2, holder_pid = ?3 WHERE rcid = ?1");
  if (!err.IsError()) err = update.Bind(1, static_cast<int64_t>(id));
  if (!err.IsError()) err = update.Bind(2, holder.client);
  if (!err.IsError()) err = update.Bind(3, holder.pid);
  if (!err.IsError()) err = update.Run();
  SqlStatement record(db_, statements_.get());
  if (!err.IsError())
    err = record.Prepare(
        "INSERT INTO stream_takes(rcid, holder_client, holder_pid) VALUES(?1, ?2, ?3)");
  if (!err.IsError()) err = record.Bind(1, static_cast<int64_t>(id));
  if (!err.IsError()) err = record.Bind(2, holder.client);
  if (!err.IsError()) err = record.Bind(3, holder.pid);
  if (!err.IsError()) err = record.Run();
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to take stream reservation %u", id);
  found = true;
  taken = id;
  return CZuError::Success();
}

// Ends one take and, if it was the last and a release had been asked for, releases the
// reservation. From holding 2 with release_asked 1, the first call leaves holding 1 and released
// false, the second holding 0 and released true. An unknown rcid or a holding of 0 changes nothing
// and succeeds.
CZuError SiteStore::EndStreamReservationTake(uint32_t rcid, const SiteStreamHolder& holder,
                                             bool& released) {
  released = false;
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  SqlStatement select(db_, statements_.get());
  if (!err.IsError())
    err = select.Prepare(
        "SELECT holding, release_asked, released FROM stream_reservations WHERE rcid = ?1");
  if (!err.IsError()) err = select.Bind(1, static_cast<int64_t>(rcid));
  bool row = false;
  if (!err.IsError()) err = select.Step(row);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read stream reservation %u", rcid);
  if (!row || select.Int(0) <= 0) return CZuError::Success();
  const bool last = select.Int(0) == 1;
  // A reservation already released is left out, so released is true only for the call that changed
  // it.
  const bool release = last && select.Int(1) != 0 && select.Int(2) == 0;
  SqlStatement update(db_, statements_.get());
  err = update.Prepare(
      "UPDATE stream_reservations SET holding = holding - 1,"
      " released = CASE WHEN ?2 != 0 THEN 1 ELSE released END WHERE rcid = ?1");
  if (!err.IsError()) err = update.Bind(1, static_cast<int64_t>(rcid));
  if (!err.IsError()) err = update.Bind(2, int64_t{release ? 1 : 0});
  if (!err.IsError()) err = update.Run();
  // One process may have several equal rows, one per take, so the inner SELECT with LIMIT 1
  // removes a single one. If no row matches the holder, nothing is deleted and holding still goes
  // down.
  SqlStatement forget(db_, statements_.get());
  if (!err.IsError())
    err = forget.Prepare(
        "DELETE FROM stream_takes WHERE rowid = (SELECT rowid FROM stream_takes WHERE rcid = ?1"
        " AND holder_client = ?2 AND holder_pid = ?3 LIMIT 1)");
  if (!err.IsError()) err = forget.Bind(1, static_cast<int64_t>(rcid));
  if (!err.IsError()) err = forget.Bind(2, holder.client);
  if (!err.IsError()) err = forget.Bind(3, holder.pid);
  if (!err.IsError()) err = forget.Run();
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to end a pipeline's take of stream reservation %u", rcid);
  released = release;
  return CZuError::Success();
}

namespace {

// Releases live reservation rcid, only while holder (when given) holds it;
// released false when nothing changed. The caller holds the store's lock.
CZuError Release(sqlite3* db, SqlStatementCache* cache, uint32_t rcid,
                 const SiteStreamHolder* holder, bool& released) {
  released = false;
  SqlStatement update(db, cache);
  CZuError err = update.Prepare(
      "UPDATE stream_reservations SET released = 1 WHERE rcid = ?1 AND released = 0"
      " AND (?4 = 0 OR (holder_client = ?2 AND holder_pid = ?3))");
  if (!err.IsError()) err = update.Bind(1, static_cast<int64_t>(rcid));
  if (!err.IsError()) err = update.Bind(2, holder != nullptr ? holder->client : std::string());
  if (!err.IsError()) err = update.Bind(3, holder != nullptr ? holder->pid : int64_t{0});
  // With ?4 at 0 the holder test is skipped, so the values bound to 2 and 3 in place of a null
  // holder do not matter.
  if (!err.IsError()) err = update.Bind(4, int64_t{holder != nullptr ? 1 : 0});
  if (!err.IsError()) err = update.Run();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to release stream reservation %u", rcid);
  released = sqlite3_changes(db) > 0;
  return CZuError::Success();
}

// Releases rcid (only while holder, when given, holds it); one a pipeline
// still writes on is only marked (asked): the last pipeline to end releases
// it. A holder given is a process gone, or none when the job has ended: the
// holds no pipeline record stands for (taken before pipelines were recorded
// with their processes) are over too, and are dropped first. The caller
// holds the store's lock.
CZuError ReleaseOrAsk(sqlite3* db, SqlStatementCache* cache, uint32_t rcid,
                      const SiteStreamHolder* holder, bool& released, bool& asked) {
  released = false;
  asked = false;
  // Opened here and not in Release, which runs inside it, since SQLite does not nest BEGIN.
  SqlTransaction txn(db);
  CZuError err = txn.Begin();
  if (!err.IsError() && holder != nullptr) {
    SqlStatement drop(db, cache);
    // Lowers holding to the number of recorded takes and never raises it. With holding 3 and two
    // rows in stream_takes it becomes 2 and the reservation is then marked; with holding 1 and no
    // rows it becomes 0 and is released below. A row with a different current holder is left
    // alone.
    err = drop.Prepare(
        "UPDATE stream_reservations SET holding = (SELECT COUNT(*) FROM stream_takes"
        " WHERE rcid = ?1) WHERE rcid = ?1 AND released = 0 AND holder_client = ?2"
        " AND holder_pid = ?3 AND holding > (SELECT COUNT(*) FROM stream_takes WHERE rcid = ?1)");
    if (!err.IsError()) err = drop.Bind(1, static_cast<int64_t>(rcid));
    if (!err.IsError()) err = drop.Bind(2, holder->client);
    if (!err.IsError()) err = drop.Bind(3, holder->pid);
    if (!err.IsError()) err = drop.Run();
  }
  SqlStatement ask(db, cache);
  if (!err.IsError())
    err = ask.Prepare(
        "UPDATE stream_reservations SET release_asked = 1 WHERE rcid = ?1 AND released = 0"
        " AND holding > 0 AND (?4 = 0 OR (holder_client = ?2 AND holder_pid = ?3))");
  if (!err.IsError()) err = ask.Bind(1, static_cast<int64_t>(rcid));
  if (!err.IsError()) err = ask.Bind(2, holder != nullptr ? holder->client : std::string());
  if (!err.IsError()) err = ask.Bind(3, holder != nullptr ? holder->pid : int64_t{0});
  if (!err.IsError()) err = ask.Bind(4, int64_t{holder != nullptr ? 1 : 0});
  if (!err.IsError()) err = ask.Run();
  // Read before Release runs its own update and replaces the count. SQLite counts matched rows
  // even if the value stays the same, so asking again on a held reservation gives marked again.
  const bool marked = !err.IsError() && sqlite3_changes(db) > 0;
  bool done = false;
  // Not marked means that holding is 0, the holder differs, or rcid is unknown or already
  // released; Release repeats the last three tests and so changes a row only in the first case.
  if (!err.IsError() && !marked) err = Release(db, cache, rcid, holder, done);
  if (!err.IsError()) err = txn.Commit();
  if (err.IsError()) return err.Push(FX_HERE, "Failed to release stream reservation %u", rcid);
  released = done;
  asked = marked;
  return CZuError::Success();
}

}  // namespace

// Releases whoever holds it, as the null holder turns the holder test off. Success with both
// outputs false means that rcid is unknown or already released. deferred may be null; it is
// written on failure too, as false.
CZuError SiteStore::ReleaseStreamReservation(uint32_t rcid, bool& released, bool* deferred) {
  std::lock_guard<std::mutex> guard(mu_);
  bool asked = false;
  CZuError err = ReleaseOrAsk(db_, statements_.get(), rcid, nullptr, released, asked);
  if (deferred != nullptr) *deferred = asked;
  return err;
}

CZuError SiteStore::ReleaseStreamReservationOf(uint32_t rcid, const SiteStreamHolder& holder,
                                               bool& released, bool* deferred) {
  std::lock_guard<std::mutex> guard(mu_);
  bool asked = false;
  CZuError err = ReleaseOrAsk(db_, statements_.get(), rcid, &holder, released, asked);
  if (deferred != nullptr) *deferred = asked;
  return err;
}

// Lists the takes of unreleased reservations in rowid order, one entry per take, so a process with
// two takes appears twice.
CZuError SiteStore::ListStreamTakes(std::vector<SiteStreamTake>& takes) {
  takes.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT t.rcid, t.holder_client, t.holder_pid FROM stream_takes t"
      " JOIN stream_reservations r ON r.rcid = t.rcid WHERE r.released = 0 ORDER BY t.rowid");
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    SiteStreamTake take;
    take.rcid = static_cast<uint32_t>(stmt.Int(0));
    take.holder.client = stmt.Text(1);
    take.holder.pid = stmt.Int(2);
    takes.push_back(std::move(take));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    takes.clear();
    return err.Push(FX_HERE, "Failed to list the pipelines holding stream reservations");
  }
  return CZuError::Success();
}

namespace {

// Reads columns by position, so both queries that use it must keep the same SELECT list. The taken
// column is a count: 2 gives takeCount 2 and taken true, even when holding is back to 0.
SiteStreamReservation ReservationRow(const SqlStatement& stmt) {
  SiteStreamReservation r;
  r.rcid = static_cast<uint32_t>(stmt.Int(0));
  r.jobId = static_cast<uint32_t>(stmt.Int(1));
  r.takeCount = static_cast<uint32_t>(stmt.Int(2));
  r.taken = r.takeCount > 0;
  r.released = stmt.Int(3) != 0;
  r.holder.client = stmt.Text(4);
  r.holder.pid = stmt.Int(5);
  r.holding = static_cast<uint32_t>(stmt.Int(6));
  return r;
}

}  // namespace

CZuError SiteStore::GetStreamReservation(uint32_t rcid, bool& found, SiteStreamReservation& row) {
  found = false;
  row = SiteStreamReservation();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT rcid, job_id, taken, released, holder_client, holder_pid, holding"
      " FROM stream_reservations WHERE rcid = ?1");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(rcid));
  if (!err.IsError()) err = stmt.Step(found);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read stream reservation %u", rcid);
  if (found) row = ReservationRow(stmt);
  return CZuError::Success();
}

// A jobId of 0 lists the reservations of all jobs, since ?1 = 0 then holds for each row. Released
// ones are included, in order of rcid.
CZuError SiteStore::ListStreamReservations(uint32_t jobId,
                                           std::vector<SiteStreamReservation>& rows) {
  rows.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT rcid, job_id, taken, released, holder_client, holder_pid, holding"
      " FROM stream_reservations WHERE ?1 = 0 OR job_id = ?1 ORDER BY rcid");
  if (!err.IsError()) err = stmt.Bind(1, static_cast<int64_t>(jobId));
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    rows.push_back(ReservationRow(stmt));
    err = stmt.Step(row);
  }
  if (err.IsError()) {
    rows.clear();
    return err.Push(FX_HERE, "Failed to list stream reservations");
  }
  return CZuError::Success();
}
