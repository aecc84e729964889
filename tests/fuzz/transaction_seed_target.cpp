// Fuzz target: the first-time seeding of a database's live-logs folder on
// a machine new to it, which the central server knows: from the backup
// set's own folder beside it, or, without one, restored from media. The
// input is one byte choosing the source (bit 0: media), one byte giving the
// committed id the central server holds (times 512, so that some pass the
// reset limit), one byte naming the folder (its number), then two parts
// (SplitInput): the ".liveLogProps" text and the folder's
// "transactions.al". For the backup set they are laid in its folder; for
// media they are backed up into an archive file recorded as holding the
// database's live logs (the product's own writer) and removed. A
// DBTransactionHandler of the new database then starts and reads its
// stored transactions. Each step may fail with an error; none may crash,
// change the backup set's folder or write outside the database's folder,
// and a started handler never numbers below an id found on disk (unless
// its numbering started again).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backup/archive.h"
#include "fuzz_site.h"
#include "fuzz_target.h"
#include "hand_out_check.h"
#include "private_folder.h"
#include "sitestore/site_store.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/transaction_updater.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kTarget[] = "transaction_seed";

// The central server: it knows the database with the committed id given.
class KnownDatabase : public I2::ITransactionUpdater {
 public:
  explicit KnownDatabase(int64_t committed) : committed_(committed) {}
  CZuError UpdateTransactionIdForDb(const I2::db_id_t&, int64_t id) override {
    committed_ = id;
    return CZuError::Success();
  }
  CZuError FetchTransactionIdForDb(const I2::db_id_t&, int64_t& id, bool& found) override {
    id = committed_;
    found = true;
    return CZuError::Success();
  }

 private:
  int64_t committed_;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Backs the database's folder's two files up into a closed archive file
// recorded as holding its live logs, then removes the folder.
void PutOnMedia(const fs::path& dbDir, const std::string& folder, const std::string& db) {
  TXArchive archive(nullptr, false, nullptr);
  archive.SetDataType(9);
  archive.SetAppID(12);
  archive.SetArchiveFileName("LiveLogs");
  ArchFileOffsets offsets;
  std::shared_ptr<SiteStore> store;
  if (archive.AllocateArchiveFileId(0, offsets) != 0 ||
      archive.AddItem((dbDir / ".liveLogProps").string()) != 0 ||
      archive.AddItem((dbDir / folder / "transactions.al").string()) != 0 ||
      archive.CloseArchiveFile() != 0 || SiteStore::Shared(store).IsError() ||
      store->AddLiveLogsArchiveFile("bs", db, archive.GetArchiveFileId(), 100).IsError())
    lmfuzz::Broken("cannot put the live logs on media");
  std::error_code err;
  fs::remove_all(dbDir, err);
  if (err) lmfuzz::Broken("cannot remove the database's folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool fromMedia = (data[0] & 1) != 0;
  const int64_t committed = static_cast<int64_t>(data[1]) * 512;
  const std::string folder = std::to_string(data[2]);
  const std::vector<std::string> parts = lmfuzz::SplitInput(data + 3, size - 3, 2);
  const lmfuzz::FuzzSite& site = lmfuzz::SiteOf(kTarget);
  static const std::set<std::string> before = lmfuzz::PrivateFolder::Of(kTarget).Names();
  // Each input seeds a database of its own: the media records of one do
  // not reach the next.
  static unsigned inputs = 0;
  const std::string db = "db" + std::to_string(++inputs);

  const fs::path root = fs::path(site.cache) / "LiveLogs";
  const fs::path setDir = root / "bs" / "bs";
  const fs::path dbDir = root / "bs" / db;
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(fs::path(site.root) / "media", ignored);
  const fs::path source = fromMedia ? dbDir : setDir;
  lmfuzz::EmptyFolder(source / folder);
  lmfuzz::WriteInputFile(source / ".liveLogProps", parts[0]);
  lmfuzz::WriteInputFile(source / folder / "transactions.al", parts[1]);
  if (fromMedia) PutOnMedia(dbDir, folder, db);

  KnownDatabase updater(committed);
  I2::TransactionHandlerServices services;
  services.updater = &updater;
  services.clientName = site.client;
  services.sendAudit = [](std::unique_ptr<I2::Utils::genericAudit>) {};
  {
    I2::DBTransactionHandler handler(I2::db_id_t("bs", db), root.string(), services);
    if (!handler.InitHandler().IsError()) {
      if (handler.Renumberings() == 0 && handler.GetLatestTransactionId() < handler.Index().Highest())
        lmfuzz::Broken("an id found on disk would be given again");
      lmfuzz::HandOutInOrder(handler);
    }
  }

  if (fromMedia) {
    lmfuzz::CheckOnlyEntries(root / "bs", {db});
  } else {
    lmfuzz::CheckOnlyEntries(root / "bs", {"bs", db});
    lmfuzz::CheckOnlyEntries(setDir, {".liveLogProps", folder});
    lmfuzz::CheckOnlyEntries(setDir / folder, {"transactions.al"});
    if (ReadAll(setDir / ".liveLogProps") != parts[0] ||
        ReadAll(setDir / folder / "transactions.al") != parts[1])
      lmfuzz::Broken("the seeding changed the backup set's folder");
  }
  lmfuzz::CheckOnlyEntries(root, {"bs"});
  for (const std::string& name : lmfuzz::PrivateFolder::Of(kTarget).Names())
    if (!before.contains(name) && name != "media" && name != "machines" && !name.starts_with("site.db"))
      lmfuzz::Broken("the seeding wrote beside the site");
  return 0;
}
