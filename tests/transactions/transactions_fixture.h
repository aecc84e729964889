// TransactionsFixture: a transaction manager over a live-logs folder in a
// fresh site, with a central-server stand-in that records what it is told
// and an index-server stand-in that records what is sent (and can refuse).
// Verbs build live updates and erases and read the folder back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "scripted_updater.h"
#include "testsupport/site_fixture.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/transaction_mgr.h"

namespace transactions_test {

// Writes <dbDir>/<folder>/transactions.al holding its header and live
// updates of (bs, db) numbered first..last (none when first is 0).
void WriteFolderFile(const std::string& dbDir, int64_t folder, int64_t first, int64_t last,
                     const std::string& bs, const std::string& db);

class TransactionsFixture : public testsupport::SiteFixture {
 public:
  // A live update (kind 1) or, with paths, an erase (kind 0).
  static std::unique_ptr<Indexing::IdxLiveUpdateReq> Update(const std::string& bs,
                                                           const std::string& db);
  static std::unique_ptr<Indexing::IdxLiveUpdateReq> Erase(const std::string& bs,
                                                          const std::string& db,
                                                          const std::vector<std::string>& paths);

 protected:
  void SetUp() override;
  void TearDown() override;

  // Where the manager keeps the live logs; a fixture may choose another
  // place (called once, by SetUp, with the site set).
  virtual std::string ChooseLiveRoot() { return Root() + "/live"; }
  const std::string& LiveRoot() const { return liveRoot_; }
  std::string DbDir(const std::string& bs = "bs", const std::string& db = "db") const {
    return LiveRoot() + "/" + bs + "/" + db;
  }

  // Adds through the manager; the id, or -1 when it failed. Add, Complete
  // and Sent return once the deliveries they caused have run.
  int64_t Add(const std::string& bs = "bs", const std::string& db = "db");
  void Complete(int64_t id, const std::string& bs = "bs", const std::string& db = "db");
  // A new manager over the same folder and central server (a restart).
  void RestartManager();

  // What reached the index server: "bs:db#id" or "bs:db up-to-date".
  std::vector<std::string> Sent();
  // What of it was sent from thread.
  std::vector<std::string> SentOn(std::thread::id thread);
  void ClearSent();
  // Completes whatever was sent last until the index server is up to date;
  // everything sent from the start, in order.
  std::vector<std::string> CompleteAll(const std::string& db);
  void RefuseSends(bool refuse);
  // The index server completes each live update before its send returns,
  // as a fast one on a loaded machine may.
  void CompleteOnSend(bool complete);

  // A handler of its own over the same folder (a restart).
  std::unique_ptr<I2::DBTransactionHandler> Handler(const std::string& bs = "bs",
                                                    const std::string& db = "db");
  // The transaction ids of a folder's file, in file order.
  std::vector<int64_t> IdsInFolder(int64_t folder, const std::string& bs = "bs",
                                   const std::string& db = "db") const;
  // Writes a folder file holding its header and transactions first..last.
  void MakeFolder(int64_t folder, int64_t first, int64_t last, const std::string& bs = "bs",
                  const std::string& db = "db") const;

  // This process's log so far.
  std::string LogText() const;
  // The first line of the log after its first `after` characters that holds
  // every one of parts ("" when none does).
  std::string LogLineWith(const std::vector<std::string>& parts, size_t after = 0) const;

  ScriptedUpdater* updater_ = nullptr;  // owned by mgr_
  std::unique_ptr<I2::TransactionMgr> mgr_;
  runtime::ManualClock clock_;

 private:
  std::string liveRoot_;
  std::mutex sentLock_;
  std::vector<std::string> sent_;  // guards: sentLock_
  std::vector<std::thread::id> sentOn_;  // guards: sentLock_; the sending thread of each
  bool refuse_ = false;            // guards: sentLock_
  bool completeOnSend_ = false;    // guards: sentLock_
};

}  // namespace transactions_test
