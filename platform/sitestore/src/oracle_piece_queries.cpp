// SiteStore: the backup pieces of Oracle dump backups committed at the
// central server.
#include "sitestore/site_store.h"
#include "sql_statement.h"

// Records backup pieces in batches and lists them in the order in which they were first given.
// RecordOraclePieces stores a batch in one transaction, so a failure at one piece keeps none of
// them. An empty batch succeeds and changes nothing.
CZuError SiteStore::RecordOraclePieces(const std::vector<SiteOraclePiece>& pieces) {
  std::lock_guard<std::mutex> guard(mu_);
  SqlTransaction txn(db_);
  CZuError err = txn.Begin();
  for (size_t i = 0; !err.IsError() && i < pieces.size(); ++i) {
    const SiteOraclePiece& piece = pieces[i];
    SqlStatement add(db_, statements_.get());
    // The table is unique over these five columns together, so a piece given again is skipped and
    // keeps its first place in the list. One that differs only in its offset is a new piece. A
    // batch can thus be sent again without doubling its rows.
    err = add.Prepare(
        "INSERT OR IGNORE INTO oracle_backup_pieces(afile_number, installation_id, instance_id,"
        " item_name, data_offset) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!err.IsError()) err = add.Bind(1, piece.afileNumber);
    if (!err.IsError()) err = add.Bind(2, piece.installationId);
    if (!err.IsError()) err = add.Bind(3, piece.instanceId);
    if (!err.IsError()) err = add.Bind(4, piece.itemName);
    if (!err.IsError()) err = add.Bind(5, piece.offset);
    if (!err.IsError()) err = add.Run();
  }
  if (!err.IsError()) err = txn.Commit();
  // The number is the size of the batch, not the count of pieces reached before the failure.
  if (err.IsError()) return err.Push(FX_HERE, "Failed to store %zu Oracle backup pieces", pieces.size());
  return CZuError::Success();
}

CZuError SiteStore::ListOraclePieces(std::vector<SiteOraclePiece>& pieces) {
  pieces.clear();
  std::lock_guard<std::mutex> guard(mu_);
  SqlStatement stmt(db_, statements_.get());
  CZuError err = stmt.Prepare(
      "SELECT afile_number, installation_id, instance_id, item_name, data_offset"
      " FROM oracle_backup_pieces ORDER BY seq");
  bool row = false;
  if (!err.IsError()) err = stmt.Step(row);
  while (!err.IsError() && row) {
    // The values are matched by position, so the SELECT list must keep the member order of
    // SiteOraclePiece.
    pieces.push_back(
        SiteOraclePiece{stmt.Int(0), stmt.Int(1), stmt.Int(2), stmt.Text(3), stmt.Int(4)});
    err = stmt.Step(row);
  }
  if (err.IsError()) return err.Push(FX_HERE, "Failed to list the Oracle backup pieces");
  return CZuError::Success();
}
