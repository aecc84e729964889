// IdxBrowseClient: one browse of a subclient's index at its index server.
// Initialize reads the entity of the request (field 3: application id in
// its field 5, installation id in its field 1), finds the subclient the
// site lists with that application id, and so its backup set, opens a
// session (IdxSrvClient) to the index server the site assigns to (backup
// set, subclient) on the first engine type it lists, and resolves the
// request there (a databrowse::ResolveBrowseReq): the server's form of the
// request it answers with, naming the view it will run the browse in, is
// kept as the indexing response (none when it gives none). Browse sends the
// request and hands every answer to the handler, or appends the browse
// responses to a list, until a databrowse::BrowseResponse of type 5 (browse
// complete) arrives or the session ends.
//
// Waits: the resolve's answer, IdxSrvClient::kExchangeSecs (never less
// real time than a peer's answer is given, network/answer_limit.h); the
// browse's own wait, the request's advanced options' field 9 in seconds (60
// when absent); each counted on the clock seam from the send, taken in
// one-second slices that ask the quit-flag checker.
// Ownership: the client keeps a copy of the request and its session; the
// handler is the caller's and outlives the client; messages handed to the
// handler are the client's (valid during the call). Threads: one thread at
// a time. Failures: Initialize's non-zero code; Browse's negative result.
#pragma once

#include <memory>
#include <string>

#include "runtime/quit_flag_checker.h"

class WQMessageBase;
namespace databrowse {
class BrowseResponseList;
}

namespace I2 {
class IdxSrvClient;
}

// The handler of a browse's answers.
class IdxBrowseClientResp {
 public:
  virtual ~IdxBrowseClientResp() = default;
  // One answer of the browse (any class the server sent).
  virtual int processResp(WQMessageBase* message) = 0;
};

class IdxBrowseClient {
 public:
  static constexpr int kDefaultWaitSecs = 60;

  IdxBrowseClient();
  ~IdxBrowseClient();
  IdxBrowseClient(const IdxBrowseClient&) = delete;
  IdxBrowseClient& operator=(const IdxBrowseClient&) = delete;

  // 0 when the browse is ready; 2 when no subclient has the application id
  // or no index server serves it; 4 when quit was asked during the resolve,
  // 110 when it was not answered in time, 22 when answered by another
  // class; else the error number of the site lookup or of the connection.
  // The int and the pointers are the callers' form and select nothing here.
  int Initialize(const WQMessageBase& request, IdxBrowseClientResp* handler, int, void*, void*);
  // Sends request, or the kept copy when it is null. 0 when a type-5
  // response arrived, or when the session ended after at least one browse
  // response; negative when nothing could be sent, the session ended before
  // any browse response, the wait passed, or quit was asked.
  int Browse(WQMessageBase* request, databrowse::BrowseResponseList* list);

  // The checker Browse asks between slices (default: never quit).
  void SetQuitFlagChecker(const I2::Utils::QuitFlagChecker_t& quit) { quit_ = quit; }
  // The mangled host name of the index server that answers ("" before
  // Initialize succeeded).
  std::string getDmMangledName() const { return serverName_; }
  // The index server's form of the request (a databrowse::BrowseRequest)
  // from the resolve; null: the server gave none.
  WQMessageBase* getIndexingResponse() const { return indexingResponse_.get(); }

 private:
  // The resolve exchange on the open session; 0 or Initialize's codes.
  int Resolve();

  std::unique_ptr<WQMessageBase> request_;
  IdxBrowseClientResp* handler_ = nullptr;
  std::unique_ptr<I2::IdxSrvClient> server_;  // null once the session ended
  std::string serverName_;
  std::unique_ptr<WQMessageBase> indexingResponse_;
  I2::Utils::QuitFlagChecker_t quit_;
};
