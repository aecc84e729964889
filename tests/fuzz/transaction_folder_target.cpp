// Fuzz target: a database's live-logs folder as the service finds it after
// a restart. The input is one byte naming the folder (its number), two
// bytes (little-endian) giving the length of the ".liveLogProps" text that
// follows, then the folder's "transactions.al". Both are laid out under a
// private temporary root and read back by a DBTransactionHandler: the
// properties, the newest folder's highest id (which cuts a torn end off),
// the handler's start-up, the stored transactions from id 1 and a
// rollover. Each step may fail with an error; none may crash or touch
// anything outside the database's folder, and a started handler never
// numbers below an id found on disk (unless its numbering started again).
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_target.h"
#include "hand_out_check.h"
#include "private_folder.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"
#include "transactions/transaction_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned folder = data[0];
  size_t propsSize = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  if (propsSize > size) propsSize = size;

  namespace fs = std::filesystem;
  // Only the database's folder may change: nothing may appear beside the
  // root, the backup set or the database.
  const fs::path scratch = lmfuzz::PrivateFolder::Of("transaction_folder").Path();
  const fs::path root = scratch / "live";
  const fs::path dbDir = root / "bs" / "db";
  lmfuzz::EmptyFolder(root);
  lmfuzz::EmptyFolder(dbDir / std::to_string(folder));
  lmfuzz::WriteInputFile(dbDir / ".liveLogProps", data, propsSize);
  lmfuzz::WriteInputFile(dbDir / std::to_string(folder) / "transactions.al", data + propsSize,
                         size - propsSize);

  I2::TransactionUpdaterMem updater;
  I2::TransactionHandlerServices services;
  services.updater = &updater;
  services.clientName = "client1";
  services.sendAudit = [](std::unique_ptr<I2::Utils::genericAudit>) {};
  {
    I2::DBTransactionHandler handler(I2::db_id_t("bs", "db"), root.string(), services);
    (void)handler.ReadProperties();
    I2::StoreIndex onDisk;
    (void)I2::StoreIndex::Scan(dbDir.string(), onDisk);
    if (!handler.InitHandler().IsError()) {
      I2::StoreIndex::Place place;
      if (handler.Renumberings() == 0 &&
          (onDisk.NextReadable(handler.GetLatestTransactionId() + 1, place) != 0 ||
           handler.GetLatestTransactionId() < handler.Index().Highest()))
        lmfuzz::Broken("an id found on disk would be given again");
      lmfuzz::HandOutInOrder(handler);
      int64_t lastId = 0;
      (void)handler.RollOverTransactionFolder(lastId);
    }
  }
  lmfuzz::CheckOnlyEntries(scratch, {"live"});
  lmfuzz::CheckOnlyEntries(root, {"bs"});
  lmfuzz::CheckOnlyEntries(root / "bs", {"db"});
  return 0;
}
