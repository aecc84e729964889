// lm-sim-live-client --site DIR --client NAME --lm LMCLIENT [--answer-secs S] COMMAND ...
//
// A client of a log manager's live-update transactions. One session; each
// request waits for its answer (S real seconds at most with --answer-secs,
// for requests expected to go unanswered), which is printed on one line:
//   update BS DB [--count N] [--kind K] [--erase PATH]... [--user N]
//                                        "update <status> <id>" per request;
//                                        --erase makes it carry an erase
//                                        request of PATH (--user names its user)
//   erase BS DB PATH...                  "erase <status> <id>"
//   signed-erase BS DB [--user N] [--as CLIENT] [--tamper] [--not-browse] PATH...
//                                        a secured erase signed with the site's
//                                        secured-browse key: "signed-erase <status>
//                                        <id> <error code>"; --as names another
//                                        client as the caller, --tamper changes the
//                                        request after signing, --not-browse signs
//                                        a text that is not a browse request
//   erase-bare                           an erase naming no database
//   latest BS DB                         "latest <id>"
//   rollover BS DB [BS DB ...]           "rollover <bs> <db> <last id or ->" per entry
//   complete BS DB ID                    sends a completion report: "complete sent"
// Exit status 0 when every request was answered (whatever the answer), 1
// when a session or an answer failed, 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "appmgr/platform_info.h"
#include "appmgr/platform_settings.h"
#include "foundation/site.h"
#include "indexclient/secured_message_handler.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "runtime/clock.h"

namespace {

constexpr std::chrono::seconds kAnswerLimit{120};
// Storing a transaction costs the log manager real time (its syncs), which
// a sped-up clock must not squeeze below this.
constexpr std::chrono::seconds kAnswerRealFloor{30};
// Set by --answer-secs before the first request: the real seconds a request
// that is expected to go unanswered is waited for (0: the limits above).
int gExpectedSilenceSecs = 0;

// The limit of a send and of the wait for its answer, in clock seconds.
int AnswerSecs() {
  const runtime::Duration limit =
      gExpectedSilenceSecs > 0
          ? runtime::AtLeastReal(std::chrono::seconds(1), std::chrono::seconds(gExpectedSilenceSecs))
          : runtime::AtLeastReal(kAnswerLimit, kAnswerRealFloor);
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(limit).count());
}

int Usage() {
  std::fprintf(stderr,
               "usage: lm-sim-live-client --site DIR --client NAME --lm LMCLIENT [--answer-secs S] COMMAND ...\n"
               "  update BS DB [--count N] [--kind K] [--erase PATH]... [--user N] | erase BS DB PATH... | erase-bare |\n"
               "  signed-erase BS DB [--user N] [--as CLIENT] [--tamper] [--not-browse] PATH... |\n"
               "  latest BS DB | rollover BS DB [BS DB ...] | complete BS DB ID\n");
  return 2;
}

bool Fail(const CZuError& err) {
  std::fprintf(stderr, "lm-sim-live-client: %s\n", err.AsString().c_str());
  return false;
}

// Sends request and receives its answer.
bool Exchange(CTxNetwork& session, WQMessageBase& request, std::unique_ptr<WQMessageBase>& answer) {
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&request, 0, AnswerSecs(), timedOut);
  if (err.IsError()) return Fail(err);
  WQMessageBase* got = nullptr;
  err = session.ReceiveXMLMessage(nullptr, got, nullptr, 0, AnswerSecs(), timedOut);
  answer.reset(got);
  if (err.IsError() || got == nullptr) return Fail(err);
  return true;
}

void PrintBrowseAnswer(const char* what, const WQMessageBase& answer) {
  constexpr uint32_t kTag = databrowse::BrowseResponse::kTag;
  if (answer.getTagID() != kTag) {
    std::printf("%s unexpected %s\n", what, answer.getTagName().c_str());
    return;
  }
  std::printf("%s %lld %lld\n", what, static_cast<long long>(answer.getint64(1, kTag, 0xaaf72a)),
              static_cast<long long>(answer.getint64(13, kTag, 0xb79c99)));
}

void SetDb(WQMessageBase& owner, uint32_t ordinal, uint32_t index, uint32_t hash, const std::string& db) {
  WQMessageBase* info = owner.getObjectAccessor(true, true, ordinal, index, owner.getTagID(), hash,
                                                databrowse::DatabaseInfo::kModule,
                                                databrowse::DatabaseInfo::kNumber);
  info->setstring(1, 1, db, databrowse::DatabaseInfo::kTag, 0x74597c);
}

// A live update's own erase: the erase request it carries, naming paths
// and, when user is not negative, that user in its advanced options.
struct CarriedErase {
  std::vector<std::string> paths;
  long long user = -1;
};

void MakeErase(databrowse::BrowseRequest& browse, const std::string& bs, const std::string& db,
               const std::vector<std::string>& paths, bool bare);

bool Update(CTxNetwork& session, const std::string& bs, const std::string& db, long count, long kind,
            const CarriedErase& erase) {
  for (long i = 0; i < count; ++i) {
    Indexing::IdxLiveUpdateReq req;
    req.setint64(1, 1, kind, req.getTagID(), 0x5cafa3);
    req.setstring(4, 4, bs, req.getTagID(), 0xe8cdc9);
    SetDb(req, 5, 8, 0x2c764c, db);
    if (!erase.paths.empty()) {
      databrowse::BrowseRequest browse;
      MakeErase(browse, bs, db, erase.paths, false);
      if (erase.user >= 0) {
        databrowse::BrowseAdvancedOptions options;
        options.setint64(1, 1, erase.user, options.getTagID(), 0xbc3f5f);
        browse.setObjectAccessor(options, 11, 11, browse.getTagID(), 0x19066b);
      }
      req.setObjectAccessor(browse, 6, 9, req.getTagID(), 0xd057f);
    }
    std::unique_ptr<WQMessageBase> answer;
    if (!Exchange(session, req, answer)) return false;
    PrintBrowseAnswer("update", *answer);
    std::fflush(stdout);
  }
  return true;
}

// An erase browse request of bs:db naming paths (none of it when bare).
void MakeErase(databrowse::BrowseRequest& browse, const std::string& bs, const std::string& db,
               const std::vector<std::string>& paths, bool bare) {
  constexpr uint32_t kTag = databrowse::BrowseRequest::kTag;
  browse.setint64(1, 1, 13, kTag, 0xbc38bb);
  if (bare) return;
  WQMessageBase* container = browse.getObjectAccessor(true, true, 18, 21, kTag, 0xa3b61e,
                                                      databrowse::EntityContainer::kModule,
                                                      databrowse::EntityContainer::kNumber);
  WQMessageBase* entity = container->getObjectAccessor(
      true, true, 2, 2, databrowse::EntityContainer::kTag, 0x50569e,
      databrowse::BrowseEntity::kModule, databrowse::BrowseEntity::kNumber);
  WQMessageBase* dbEntity = entity->getObjectAccessor(
      true, true, 2, 2, databrowse::BrowseEntity::kTag, 0x13a4f7,
      databrowse::DatabaseEntity::kModule, databrowse::DatabaseEntity::kNumber);
  dbEntity->setstring(2, 2, bs, databrowse::DatabaseEntity::kTag, 0xb0b209);
  dbEntity->setint64(9, 12, 1, databrowse::DatabaseEntity::kTag, 0x6fa717);
  SetDb(*dbEntity, 3, 6, 0x2c764c, db);
  std::vector<WQMessageBase> list;
  for (const std::string& p : paths) {
    databrowse::BrowsePath path;
    path.setstring(1, 1, p, path.getTagID(), 0x346425);
    list.push_back(path);
  }
  browse.setlistobject(4, 4, &list, kTag, 0x5820ee);
}

bool Erase(CTxNetwork& session, const std::string& bs, const std::string& db,
           const std::vector<std::string>& paths, bool bare) {
  databrowse::BrowseRequest browse;
  MakeErase(browse, bs, db, paths, bare);
  std::unique_ptr<WQMessageBase> answer;
  if (!Exchange(session, browse, answer)) return false;
  PrintBrowseAnswer("erase", *answer);
  return true;
}

// How a signed erase is made.
struct SignedEraseOptions {
  long long user = 0;
  std::string as;         // the client the attributes name ("": this one)
  bool tamper = false;    // the protected text changed after signing
  bool notBrowse = false; // the protected text is not a browse request
};

// A secured erase signed with the site's secured-browse key (none: an empty
// key). Prints "signed-erase <status> <id> <first error code>".
bool SignedErase(CTxNetwork& session, const std::string& client, const std::string& bs,
                 const std::string& db, const std::vector<std::string>& paths,
                 const SignedEraseOptions& options) {
  std::string text;
  if (options.notBrowse) {
    Indexing::IdxLiveUpdateReq other;
    other.setstring(4, 4, bs, other.getTagID(), 0xe8cdc9);
    (void)other.serialize(text, false);
  } else {
    databrowse::BrowseRequest browse;
    MakeErase(browse, bs, db, paths, false);
    (void)browse.serialize(text, false);
  }
  TXPlatformInfo info;
  std::string key;
  (void)info.getString(I2::SecuredMessageHandler::kKeySection, I2::SecuredMessageHandler::kKeyName, &key);
  const std::string attributes = I2::SecuredMessageHandler::SignAttributes(
      key, text, options.as.empty() ? client : options.as, options.user);
  if (options.tamper) {
    databrowse::BrowseRequest browse;
    MakeErase(browse, bs, db, {"/tampered"}, false);
    text.clear();
    (void)browse.serialize(text, false);
  }
  constexpr uint32_t kTag = databrowse::SecuredBrowseRequest::kTag;
  databrowse::SecuredBrowseRequest secured;
  secured.setstring(10, 28, text, kTag, 0xf828ab);
  secured.setstring(9, 27, attributes, kTag, 0x7f09d4);
  std::unique_ptr<WQMessageBase> answer;
  if (!Exchange(session, secured, answer)) return false;
  constexpr uint32_t kReply = databrowse::BrowseResponse::kTag;
  if (answer->getTagID() != kReply) {
    std::printf("signed-erase unexpected %s\n", answer->getTagName().c_str());
    return true;
  }
  const std::vector<WQMessageBase>& errors = answer->getlistobject(4, 7, kReply, 0x75014c, true);
  std::printf("signed-erase %lld %lld %lld\n", static_cast<long long>(answer->getint64(1, kReply, 0xaaf72a)),
              static_cast<long long>(answer->getint64(13, kReply, 0xb79c99)),
              static_cast<long long>(errors.empty() ? 0 : errors[0].getint64(1, databrowse::BrowseError::kTag, 0x9cb015)));
  return true;
}

bool Latest(CTxNetwork& session, const std::string& bs, const std::string& db) {
  Indexing::IdxLiveTransacationInfoForDbReq req;
  req.setstring(1, 1, bs, req.getTagID(), 0xe949e9);
  req.setstring(2, 5, db, req.getTagID(), 0x2e8c29);
  std::unique_ptr<WQMessageBase> answer;
  if (!Exchange(session, req, answer)) return false;
  std::printf("latest %lld\n", static_cast<long long>(answer->getint64(
                                   9, Indexing::IdxLiveTransacationInfoForDbResp::kTag, 0xb79c99)));
  return true;
}

bool Rollover(CTxNetwork& session, const std::vector<std::string>& pairs) {
  constexpr uint32_t kInfo = Indexing::DBTransactionInfo::kTag;
  Indexing::RolloverLiveLogs req;
  std::vector<WQMessageBase> list;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    Indexing::DBTransactionInfo info;
    info.setstring(1, 1, pairs[i], kInfo, 0x4818a1);
    info.setstring(2, 5, pairs[i + 1], kInfo, 0x2e8c29);
    list.push_back(info);
  }
  req.setlistobject(1, 1, &list, req.getTagID(), 0x2dc23c);
  std::unique_ptr<WQMessageBase> answer;
  if (!Exchange(session, req, answer)) return false;
  if (answer->getTagID() != req.getTagID() || !answer->isSet(1, req.getTagID(), 0x2dc23c)) {
    std::printf("rollover unexpected %s\n", answer->getTagName().c_str());
    return true;
  }
  for (const WQMessageBase& entry : answer->getlistobject(1, 1, req.getTagID(), 0x2dc23c, true)) {
    const std::string last = entry.isSet(3, kInfo, 0xb79c99)
                                 ? std::to_string(entry.getint64(9, kInfo, 0xb79c99))
                                 : std::string("-");
    std::printf("rollover %s %s %s\n", entry.getstring(1, 1, kInfo, 0x4818a1).c_str(),
                entry.getstring(2, 5, kInfo, 0x2e8c29).c_str(), last.c_str());
  }
  return true;
}

bool Complete(CTxNetwork& session, const std::string& bs, const std::string& db, long long id) {
  constexpr uint32_t kTag = Indexing::TransactionComplete::kTag;
  Indexing::TransactionComplete done;
  done.setstring(2, 2, db, kTag, 0x2e8c29);
  done.setstring(3, 6, bs, kTag, 0xe8cdc9);
  done.setint64(7, 10, id, kTag, 0xad7fd5);
  done.setint64(8, 11, 1, kTag, 0x6fa717);
  bool timedOut = false;
  CZuError err = session.SendXMLMessage(&done, 0, AnswerSecs(), timedOut);
  if (err.IsError()) return Fail(err);
  std::printf("complete sent\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string site, client, lm;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--site" || arg == "--client" || arg == "--lm") && i + 1 < argc) {
      (arg == "--site" ? site : arg == "--client" ? client : lm) = argv[++i];
    } else if (arg == "--answer-secs" && i + 1 < argc) {
      gExpectedSilenceSecs = std::atoi(argv[++i]);
    } else {
      words.push_back(arg);
    }
  }
  if (site.empty() || client.empty() || lm.empty() || words.empty()) return Usage();
  PlatformSite::Set(site, client);
  ApplyPlatformSettings("LiveClient");
  CTxNetwork session;
  CZuError err = session.Connect(lm, "LogManager", 30);
  if (err.IsError()) {
    Fail(err);
    return 1;
  }

  const std::string& command = words[0];
  bool ok = false;
  if (command == "update" && words.size() >= 3) {
    long count = 1, kind = 1;
    CarriedErase erase;
    for (size_t i = 3; i + 1 < words.size(); i += 2) {
      if (words[i] == "--count") count = std::atol(words[i + 1].c_str());
      else if (words[i] == "--kind") kind = std::atol(words[i + 1].c_str());
      else if (words[i] == "--erase") erase.paths.push_back(words[i + 1]);
      else if (words[i] == "--user") erase.user = std::atoll(words[i + 1].c_str());
      else return Usage();
    }
    ok = Update(session, words[1], words[2], count, kind, erase);
  } else if (command == "erase" && words.size() >= 3) {
    ok = Erase(session, words[1], words[2], std::vector<std::string>(words.begin() + 3, words.end()), false);
  } else if (command == "signed-erase" && words.size() >= 3) {
    SignedEraseOptions options;
    std::vector<std::string> paths;
    for (size_t i = 3; i < words.size(); ++i) {
      if (words[i] == "--user" && i + 1 < words.size()) options.user = std::atoll(words[++i].c_str());
      else if (words[i] == "--as" && i + 1 < words.size()) options.as = words[++i];
      else if (words[i] == "--tamper") options.tamper = true;
      else if (words[i] == "--not-browse") options.notBrowse = true;
      else paths.push_back(words[i]);
    }
    ok = SignedErase(session, client, words[1], words[2], paths, options);
  } else if (command == "erase-bare" && words.size() == 1) {
    ok = Erase(session, "", "", {}, true);
  } else if (command == "latest" && words.size() == 3) {
    ok = Latest(session, words[1], words[2]);
  } else if (command == "rollover" && words.size() >= 3 && words.size() % 2 == 1) {
    ok = Rollover(session, std::vector<std::string>(words.begin() + 1, words.end()));
  } else if (command == "complete" && words.size() == 4) {
    ok = Complete(session, words[1], words[2], std::atoll(words[3].c_str()));
  } else {
    return Usage();
  }
  (void)session.Disconnect();
  std::fflush(stdout);
  return ok ? 0 : 1;
}
