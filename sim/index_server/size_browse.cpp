/*
 * Answers a browse for the size of a backup set, either by measuring its index folder on disk or
 * as the control file scripts it. OnBrowse chooses the kind of answer, collects the messages in a
 * list, records the outcome and passes the list to SendAnswers. An endless answer is instead
 * handed to a thread running Endless, which repeats one message until a send fails or Stop is
 * called. OnBrowse, Endless and Stop share the thread list and the stop flag under mu_.
 */
#include "size_browse.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/os.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/safe_names.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ops_control.h"
#include "sitestore/site_store.h"

namespace simidx {

namespace {

constexpr uint32_t kBrowseRequestTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kResponseTag = databrowse::BrowseResponse::kTag;
constexpr int64_t kDataResponse = 0;
constexpr int64_t kErrorResponse = 3;
constexpr int64_t kSizeBrowseComplete = 5;
constexpr auto kEndlessPace = std::chrono::milliseconds(100);

std::unique_ptr<WQMessageBase> Response(int64_t type) {
  auto response = std::make_unique<databrowse::BrowseResponse>();
  response->setint64(1, 1, type, kResponseTag, 0xaaf72a);
  return response;
}

// The number is nested three levels deep: an AggregateResult, inside a one-element
// AggregateResultList, set as the response's sizeResult.
std::unique_ptr<WQMessageBase> SizeResponse(int64_t bytes) {
  std::unique_ptr<WQMessageBase> response = Response(kDataResponse);
  databrowse::AggregateResult result;
  result.setint64(1, 1, bytes, databrowse::AggregateResult::kTag,
                  WQFieldNameHash("aggregateValue"));
  databrowse::AggregateResultList results;
  const std::vector<WQMessageBase> list{result};
  results.setlistobject(2, 2, &list, databrowse::AggregateResultList::kTag,
                        WQFieldNameHash("aggregateResults"));
  response->setObjectAccessor(results, 6, 9, kResponseTag, WQFieldNameHash("sizeResult"));
  return response;
}

}  // namespace

std::unique_ptr<WQMessageBase> BrowseAnswer(int64_t status, int64_t code, const std::string& text) {
  std::unique_ptr<WQMessageBase> response = Response(status);
  if (status == kErrorResponse || !text.empty()) {
    constexpr uint32_t kErrorTag = databrowse::BrowseError::kTag;
    databrowse::BrowseError error;
    error.setint64(1, 1, code, kErrorTag, 0x9cb015);
    error.setstring(2, 2, text, kErrorTag, 0xb7ecdf);
    std::vector<WQMessageBase> errors{error};
    response->setlistobject(4, 7, &errors, kResponseTag, 0x75014c);
  }
  return response;
}

bool SendAnswers(CTxNetworkServer* server, int64_t handle,
                 const std::vector<std::unique_ptr<WQMessageBase>>& answers) {
  // The "none" and "endless" cases of OnBrowse arrive here with an empty list, so no session is
  // acquired for them.
  if (answers.empty()) return true;
  CTxNetwork* session = nullptr;
  if (server->AcquireSession(handle, &session).IsError()) return false;
  bool sent = true;
  for (const auto& answer : answers) {
    bool timedOut = false;
    CZuError err = session->SendXMLMessage(answer.get(), 0, 120, timedOut);
    if (err.IsError()) {
      std::fprintf(stderr, "%s\n", err.AsString().c_str());
      sent = false;
      // Stopping at the first error keeps a closing type-5 response from going out after a size
      // whose send failed. The session is still released below.
      break;
    }
  }
  (void)server->ReleaseSession(handle);
  return sent;
}

bool IsSizeBrowse(WQMessageBase& request) {
  const uint32_t hash = WQFieldNameHash("queries");
  // The class is tested first, so a message of another kind is turned down before its fields are
  // looked up by this tag.
  if (request.getTagID() != kBrowseRequestTag || !request.isSet(12, kBrowseRequestTag, hash)) return false;
  for (const WQMessageBase& query : request.getlistobject(12, 12, kBrowseRequestTag, hash, true)) {
    if (query.getstring(2, 2, databrowse::Query::kTag, WQFieldNameHash("queryName")) ==
        "BackupSetSize")
      return true;
  }
  return false;
}

// Adds to bytes and does not reset it, so the caller must start it at 0. After an error it holds a
// partial sum that is not to be used.
CZuError DiskUsage(const std::string& folder, int64_t& bytes) {
  FXOs& os = FXOs::Get();
  DIR* dir = os.OpenDir(folder.c_str());
  if (dir == nullptr) {
    // This also covers a subfolder that is removed between its Lstat in the parent call and the
    // recursive call: it adds nothing instead of failing the whole count.
    if (errno == ENOENT) return CZuError::Success();
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to list [%s]: %s", folder.c_str(),
                                   std::strerror(errno));
  }
  // Failures inside the loop are kept here and break out rather than return, so that the directory
  // is closed on every path.
  CZuError err;
  for (;;) {
    std::string name;
    unsigned char type = 0;
    bool end = false;
    if (os.ReadDir(dir, &name, &type, &end) != 0) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to list [%s]: %s", folder.c_str(),
                                    std::strerror(errno));
      break;
    }
    if (end) break;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (os.Lstat(path.c_str(), &st) != 0) {
      err = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read [%s]: %s", path.c_str(),
                                    std::strerror(errno));
      break;
    }
    if (S_ISREG(st.st_mode)) {
      // st_blocks counts units of 512 bytes, so this is allocated space and not file length: a
      // file with 8 blocks adds 4096 bytes, even if it is sparse and its length is far greater.
      bytes += static_cast<int64_t>(st.st_blocks) * 512;
    } else if (S_ISDIR(st.st_mode)) {
      err = DiskUsage(path, bytes);
      if (err.IsError()) break;
    }
  }
  (void)os.CloseDir(dir);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

void SizeBrowse::OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request,
                          int engineType) {
  WQMessageBase* entity = nullptr;
  if (request.isSet(3, kBrowseRequestTag, 0x9de3e3))
    entity = request.getObjectAccessor(true, false, 3, 3, kBrowseRequestTag, 0x9de3e3,
                                       TxEntities::GenericEntity::kModule,
                                       TxEntities::GenericEntity::kNumber);
  // A request without an entity gets id 0, which is then both looked up and recorded.
  const auto appId = static_cast<uint32_t>(
      entity == nullptr ? 0 : entity->getint64(11, TxEntities::GenericEntity::kTag, 0xa4b486));
  const OpsControl control = OpsControl::Read(client_);
  std::vector<std::unique_ptr<WQMessageBase>> answers;
  std::string outcome;
  if (control.sizeBrowse == "none") {
    outcome = "none";
  } else if (control.sizeBrowse == "other") {
    outcome = "other";
    // The asker gets a message of another class than BrowseResponse, with no type-5 response after
    // it.
    answers.push_back(std::make_unique<Common::Ack>());
  } else if (control.sizeBrowse == "endless") {
    outcome = "endless";
    std::lock_guard<std::mutex> guard(mu_);
    // stop_ is tested under the lock that Stop takes to empty the list. Without that, a thread
    // could be added after Stop has collected them and would never be joined.
    if (!stop_) threads_.emplace_back([this, server, handle] { Endless(server, handle); });
  } else {
    int64_t size = control.size;
    CZuError err;
    // A scripted size is answered as it stands, without opening the store or reading the disk.
    if (!control.sizeSet) {
      std::shared_ptr<SiteStore> store;
      bool found = false;
      std::string backupSet, subclient, indexDir;
      size = 0;
      err = SiteStore::Shared(store);
      if (!err.IsError()) err = store->FindSubclientByAppId(appId, found, backupSet, subclient);
      if (!err.IsError() && !found)
        err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No subclient has application id [%u]", appId);
      // The name becomes a path component below the index folder, so one that is not a plain name
      // must not reach DiskUsage, which could then measure some other folder.
      if (!err.IsError() && !I2::Utils::IsSafePathName(backupSet))
        err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a backup set name [%s]",
                                      backupSet.c_str());
      if (!err.IsError())
        err = I2::IndexDirManager::Instance()->GetIndexDir("", engineType, indexDir);
      if (!err.IsError()) err = DiskUsage(indexDir + "/" + backupSet, size);
    }
    if (err.IsError()) {
      std::fprintf(stderr, "%s\n", err.AsString().c_str());
      outcome = "unknown";
      // Made by Response and not BrowseAnswer, so it carries only the type; the reason goes to
      // stderr alone.
      answers.push_back(Response(kErrorResponse));
    } else {
      outcome = std::to_string(size);
      answers.push_back(SizeResponse(size));
    }
    answers.push_back(Response(kSizeBrowseComplete));
  }
  // Written before the send, so the line exists even when the asker has gone. An endless answer is
  // recorded once, however often it is repeated.
  RecordOps(client_, {"sizebrowse", std::to_string(appId), outcome});
  (void)SendAnswers(server, handle, answers);
}

void SizeBrowse::Endless(CTxNetworkServer* server, int64_t handle) {
  std::vector<std::unique_ptr<WQMessageBase>> answer;
  answer.push_back(SizeResponse(0));
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // The lock is dropped while sending, since a send may take long and would otherwise hold up
    // Stop and the next endless browse.
    lock.unlock();
    const bool sent = SendAnswers(server, handle, answer);
    lock.lock();
    if (!sent) break;
    // Waiting on the condition rather than sleeping lets Stop cut the pause short.
    wake_.wait_for(lock, kEndlessPace, [this] { return stop_; });
  }
}

// The threads are moved out and joined without the lock, because Endless needs mu_ to see stop_
// and joining under it would deadlock. A second call, such as the destructor's after an explicit
// Stop, finds an empty list and does nothing.
void SizeBrowse::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace simidx
