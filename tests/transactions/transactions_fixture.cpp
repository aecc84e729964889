#include "transactions_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/file.h"
#include "messages/catalogue.h"
#include "messages/message_file_handler.h"
#include "runtime/ev_debug.h"
#include "live_update_requests.h"
#include "transactions/live_update_fields.h"

namespace transactions_test {

// The clock and the live root must be in place before the manager is built, since Initialize is
// given the root and may already start work.
void TransactionsFixture::SetUp() {
  SiteFixture::SetUp();
  runtime::SetClock(&clock_);
  liveRoot_ = ChooseLiveRoot();
  RestartManager();
}

void TransactionsFixture::RestartManager() {
  auto updater = std::make_unique<ScriptedUpdater>();
  // The old manager owns the object updater_ points to, so its state is copied before mgr_.reset()
  // frees it; this is how the central server's memory survives a restart.
  if (updater_ != nullptr) *updater = *updater_;
  mgr_.reset();
  updater_ = updater.get();
  mgr_ = std::make_unique<I2::TransactionMgr>();
  CZuError err = mgr_->Initialize(
      LiveRoot(), "client1", std::move(updater),
      [this](const I2::db_id_t& key, WQMessageBase& msg, int engineType) -> CZuError {
        bool completeNow = false;
        {
          std::lock_guard<std::mutex> guard(sentLock_);
          // A refused send returns before anything is recorded, so Sent() shows accepted messages
          // only.
          if (refuse_) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "index server down");
          // Pushed under the same lock as the entry in sent_, so index i in both vectors means the
          // same send.
          sentOn_.push_back(std::this_thread::get_id());
          if (msg.getTagID() == Indexing::TransactionsUpToDate::kTag) {
            sent_.push_back(key.toString() + " up-to-date");
          } else {
            sent_.push_back(key.toString() + "#" + std::to_string(I2::tx::TransactionId(msg)));
            completeNow = completeOnSend_;
          }
        }
        // Runs after the lock is released: the completion may send again through this callback on
        // the same thread, and locking sentLock_ twice there would deadlock. An up-to-date message
        // leaves completeNow false, as it has no id to complete.
        if (completeNow) {
          EXPECT_FALSE(mgr_->HandleTransactionComplete(key, I2::tx::TransactionId(msg), engineType)
                           .IsError());
        }
        return CZuError::Success();
      });
  ASSERT_FALSE(err.IsError()) << err.AsString();
}

// The manager goes first, while the clock and the site still exist; then the runtime drops its
// pointer to clock_, which dies with the fixture.
void TransactionsFixture::TearDown() {
  mgr_.reset();
  runtime::SetClock(nullptr);
  SiteFixture::TearDown();
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> TransactionsFixture::Update(const std::string& bs,
                                                                       const std::string& db) {
  return LiveUpdate(bs, db);
}

std::unique_ptr<Indexing::IdxLiveUpdateReq> TransactionsFixture::Erase(
    const std::string& bs, const std::string& db, const std::vector<std::string>& paths) {
  auto req = LiveUpdate(bs, db);
  req->setint64(1, 1, 0, Indexing::IdxLiveUpdateReq::kTag, 0x5cafa3);
  SetBrowsePaths(*req, paths);
  return req;
}

int64_t TransactionsFixture::Add(const std::string& bs, const std::string& db) {
  int64_t id = 0;
  CZuError err = mgr_->AddTransaction(Update(bs, db), 1, id);
  EXPECT_TRUE(mgr_->WaitForDeliveries(std::chrono::seconds(30)));
  return err.IsError() ? -1 : id;
}

void TransactionsFixture::Complete(int64_t id, const std::string& bs, const std::string& db) {
  CZuError err = mgr_->HandleTransactionComplete(I2::db_id_t(bs, db), id, 1);
  EXPECT_FALSE(err.IsError()) << err.AsString();
  EXPECT_TRUE(mgr_->WaitForDeliveries(std::chrono::seconds(30)));
}

std::vector<std::string> TransactionsFixture::Sent() {
  // Waits before locking, because a delivery needs sentLock_ to record itself and would be held up
  // until the wait timed out.
  EXPECT_TRUE(mgr_->WaitForDeliveries(std::chrono::seconds(30)));
  std::lock_guard<std::mutex> guard(sentLock_);
  return sent_;
}

std::vector<std::string> TransactionsFixture::SentOn(std::thread::id thread) {
  EXPECT_TRUE(mgr_->WaitForDeliveries(std::chrono::seconds(30)));
  std::lock_guard<std::mutex> guard(sentLock_);
  std::vector<std::string> sent;
  for (size_t i = 0; i < sent_.size(); ++i)
    if (sentOn_[i] == thread) sent.push_back(sent_[i]);
  return sent;
}

// Both vectors are cleared together to keep their indexes paired. It does not wait, so a delivery
// still running can add an entry afterwards.
void TransactionsFixture::ClearSent() {
  std::lock_guard<std::mutex> guard(sentLock_);
  sent_.clear();
  sentOn_.clear();
}

// With "bs:db#4" sent last, the text after '#' gives 4, which is completed for backup set "bs". It
// ends when nothing was sent, when db is up to date or when a completion causes no new send; 1000
// steps without an end fail the test. The last entry must belong to db.
std::vector<std::string> TransactionsFixture::CompleteAll(const std::string& db) {
  for (int step = 0; step < 1000; ++step) {
    const std::vector<std::string> sent = Sent();
    if (sent.empty() || sent.back() == "bs:" + db + " up-to-date") return sent;
    const std::string last = sent.back();
    Complete(std::stoll(last.substr(last.find('#') + 1)), "bs", db);
    if (Sent().size() == sent.size()) return Sent();
  }
  ADD_FAILURE() << "no end of the delivery of " << db;
  return Sent();
}

void TransactionsFixture::CompleteOnSend(bool complete) {
  std::lock_guard<std::mutex> guard(sentLock_);
  completeOnSend_ = complete;
}

void TransactionsFixture::RefuseSends(bool refuse) {
  std::lock_guard<std::mutex> guard(sentLock_);
  refuse_ = refuse;
}

// The handler borrows the manager's updater, so it must not be used after RestartManager or
// TearDown has freed that object.
std::unique_ptr<I2::DBTransactionHandler> TransactionsFixture::Handler(const std::string& bs,
                                                                       const std::string& db) {
  I2::TransactionHandlerServices services;
  services.updater = updater_;
  services.clientName = "client1";
  return std::make_unique<I2::DBTransactionHandler>(I2::db_id_t(bs, db), LiveRoot(), services);
}

std::vector<int64_t> TransactionsFixture::IdsInFolder(int64_t folder, const std::string& bs,
                                                      const std::string& db) const {
  std::vector<int64_t> ids;
  CZuFile file;
  if (file.Open(DbDir(bs, db) + "/" + std::to_string(folder) + "/transactions.al", O_RDONLY, 0)
          .IsError())
    return ids;
  WQMessageBaseFileHandler reader(&file);
  for (;;) {
    WQMessageBase* object = nullptr;
    // Reading stops at the first result other than kWQObjOk, be it the file's end or an unreadable
    // record, and the ids found so far are returned. A file that can't be opened gives an empty
    // list.
    if (reader.GetObjectFromFile(object) != kWQObjOk) break;
    std::unique_ptr<WQMessageBase> owned(object);
    if (owned->getTagID() == Indexing::IdxLiveUpdateReq::kTag)
      ids.push_back(I2::tx::TransactionId(*owned));
  }
  return ids;
}

void TransactionsFixture::MakeFolder(int64_t folder, int64_t first, int64_t last,
                                     const std::string& bs, const std::string& db) const {
  WriteFolderFile(DbDir(bs, db), folder, first, last, bs, db);
}

std::string TransactionsFixture::LogText() const {
  std::ifstream in(MachineDir() + "/logs/" + EvDebug::GetProcessLogName() + ".log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TransactionsFixture::LogLineWith(const std::vector<std::string>& parts,
                                             size_t after) const {
  const std::string text = LogText();
  // substr throws when its start lies beyond the text, so a larger `after` searches an empty
  // string instead. An offset inside a line leaves just the rest of that line to match.
  std::istringstream lines(after < text.size() ? text.substr(after) : std::string());
  for (std::string line; std::getline(lines, line);) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return line.find(part) != std::string::npos; }))
      return line;
  }
  return "";
}

void WriteFolderFile(const std::string& dbDir, int64_t folder, int64_t first, int64_t last,
                     const std::string& bs, const std::string& db) {
  const std::string dir = dbDir + "/" + std::to_string(folder);
  std::filesystem::create_directories(dir);
  CZuFile file;
  ASSERT_FALSE(file.Open(dir + "/transactions.al", O_WRONLY | O_CREAT | O_TRUNC, 0600).IsError());
  WQMessageBaseFileHandler writer(&file);
  Indexing::LiveUpdateHeader header;
  I2::tx::SetHeaderFolderId(header, folder);
  ASSERT_EQ(writer.AddObjectToFile(header), 0);
  // 5..7 writes three records after the header; a first of 0 writes the header alone, whatever
  // last is.
  for (int64_t id = first; id <= last && first > 0; ++id) {
    auto req = TransactionsFixture::Update(bs, db);
    I2::tx::SetTransactionId(*req, id);
    ASSERT_EQ(writer.AddObjectToFile(*req), 0);
  }
}

}  // namespace transactions_test
