/*
 * Sends a parent job's child archives as one list message over a single session and records the
 * outcome in the site's store. BatchArchive collects the children with ParseChild, looks up the
 * parent, and has BuildRequest make one request per child. It then reads messages until an
 * acknowledgement or an error ends the loop. The GUID links the two halves: it goes out in the
 * request and comes back in the answer that marks the child done. The parent is marked last, once
 * the whole batch has been checked.
 */
#include "batch_command.h"

#include <cstdio>
#include <memory>

#include "appmgr/platform_settings.h"
#include "archive_command.h"
#include "foundation/site.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "sitestore/site_store.h"

namespace lmjobmgr {

namespace {

constexpr uint32_t kList = JobManager::ArchiveIndexParamList::kTag;
constexpr uint32_t kAnswer = JobManager::ArchiveIndexParamListResp::kTag;
constexpr int64_t kVmChildIdxAppType = 200108;
constexpr int kBatchSendSecs = 120;

struct Child {
  uint64_t jobId = 0;
  std::string token;
  std::string guid;
};

// "JOB:TOKEN:GUID" (the token may hold no ':').
CZuError ParseChild(const std::string& text, Child& child) {
  // The job ends at the first colon and the GUID starts after the last, so "12:abc:G1" gives job
  // 12, token "abc" and GUID "G1".
  const size_t first = text.find(':');
  const size_t last = text.rfind(':');
  // Equal positions mean a single colon, which leaves no room for the token.
  if (first == std::string::npos || first == last)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--child takes JOB:TOKEN:GUID");
  CZuError err = lmsite::ParseNumber("--child job", text.substr(0, first), INT64_MAX, child.jobId);
  if (err.IsError()) return err.Push(FX_HERE);
  child.token = text.substr(first + 1, last - first - 1);
  child.guid = text.substr(last + 1);
  return CZuError::Success();
}

}  // namespace

CZuError BatchArchive(const lmsite::Words& words) {
  lmsite::Words rest;
  std::vector<Child> children;
  CZuError err;
  // The --child options are taken out first because the option table below does not list them; all
  // other words go on to ParseCommandArgs in their order.
  for (size_t i = 0; i < words.size() && !err.IsError(); ++i) {
    if (words[i] != "--child") {
      rest.push_back(words[i]);
      continue;
    }
    if (i + 1 >= words.size()) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "--child needs a value");
    Child child;
    err = ParseChild(words[++i], child);
    // A child that failed to parse is pushed too, but the error ends the loop and is returned
    // before the children are used.
    children.push_back(child);
  }
  lmsite::CommandArgs args;
  if (!err.IsError())
    err = lmsite::ParseCommandArgs(
        rest,
        {{"--id", true}, {"--token", true}, {"--lm", true}, {"--db", true}, {"--wait", true},
         {"--options", true}, {"--from", true}},
        args);
  if (!err.IsError()) err = lmsite::RequireValues(args, {"--id", "--token", "--lm", "--db"});
  if (!err.IsError() && args.positional.size() != 1)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Usage: batch DIR --id PARENT --token T --lm CLIENT ...");
  // The cap of 86400, one day in seconds, also keeps the later cast to int within range.
  uint64_t parentId = 0, waitSecs = 600;
  if (!err.IsError()) err = lmsite::ParseNumber("--id", args.Value("--id"), INT64_MAX, parentId);
  if (!err.IsError() && args.Has("--wait"))
    err = lmsite::ParseNumber("--wait", args.Value("--wait"), 86400, waitSecs);
  if (err.IsError()) return err.Push(FX_HERE);
  const std::string dir = args.positional[0];
  const std::string lmClient = args.Value("--lm");
  PlatformSite::Set(dir, args.Has("--from") ? args.Value("--from") : lmClient);
  ApplyPlatformSettings("lm-sim-jobmgr");

  std::unique_ptr<SiteStore> store;
  err = SiteStore::Open(SiteStore::PathForSite(dir), store);
  bool found = false;
  SiteManagedJob parent;
  if (!err.IsError()) err = store->GetManagedJob(parentId, found, parent);
  if (!err.IsError() && !found)
    err = FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No job %llu", static_cast<unsigned long long>(parentId));
  if (err.IsError()) return err.Push(FX_HERE);

  // Left at its defaults: the list takes its application id and level (both 1) from here, and the
  // child inputs below start from the same values.
  Inputs base;
  JobManager::ArchiveIndexParamList list;
  list.setint64(1, 1, static_cast<int64_t>(parentId), kList, 0x9a9b8);
  list.setint64(2, 2, 2, kList, 0xabf829);
  list.setint64(3, 3, static_cast<int64_t>(base.appId), kList, 0x8b7f1c);
  list.setint64(4, 4, static_cast<int64_t>(base.level), kList, WQFieldNameHash("batchBackupType"));
  list.setstring(5, 5, args.Value("--token"), kList, 0x1efc3c);
  // A reference into the list, so each request pushed below becomes part of the message that is
  // sent.
  std::vector<WQMessageBase>& entries =
      list.getlistobject(6, 6, kList, WQFieldNameHash("vmArchiveParams"), true);
  for (const Child& child : children) {
    Inputs in;
    in.jobId = child.jobId;
    in.commandJob = child.jobId;
    in.token = child.token;
    in.lmClient = lmClient;
    in.idxAppType = kVmChildIdxAppType;
    in.dbName = args.Value("--db");
    in.extraOptions = args.Value("--options");
    JobManager::ArchiveIndexParam request;
    bool restarted = false;
    err = BuildRequest(*store, in, request, restarted);
    // One child that cannot be built ends the command here, before the session is opened, so no
    // part of the batch is sent.
    if (err.IsError()) return err.Push(FX_HERE);
    request.setstring(27, 39, child.guid, JobManager::ArchiveIndexParam::kTag, 0x7de5e0);
    entries.push_back(request);
  }

  CTxNetwork session;
  err = session.Connect(lmClient, "LogManager", kBatchSendSecs);
  bool timedOut = false;
  if (!err.IsError()) err = session.SendXMLMessage(&list, 0, kBatchSendSecs, timedOut);
  if (!err.IsError() && timedOut) err = FXErrorUtil::ErrorErrNo(FX_HERE, 110, "Send timed out");
  size_t answered = 0, failed = 0;
  int64_t ack = -1;
  while (!err.IsError()) {
    WQMessageBase* got = nullptr;
    // The wait applies to each message, not to the whole batch: with 600 seconds, every message
    // that arrives starts a new 600.
    err = session.ReceiveXMLMessage(nullptr, got, nullptr, 0, static_cast<int>(waitSecs), timedOut);
    // Takes ownership at once, so the message is freed on every way out of this pass.
    std::unique_ptr<WQMessageBase> answer(got);
    if (!err.IsError() && (timedOut || answer == nullptr))
      err = FXErrorUtil::ErrorErrNo(FX_HERE, 110, "Nothing arrived within %llu s",
                                    static_cast<unsigned long long>(waitSecs));
    if (err.IsError()) break;
    if (answer->getTagID() == kAnswer) {
      const int64_t status = answer->getint64(3, kAnswer, WQFieldNameHash("vmArchiveStatus"));
      const std::string guid = answer->getstring(2, 2, kAnswer, 0x7de5e0);
      std::printf("batch vm %s %s %lld\n", answer->getstring(1, 1, kAnswer, 0xe949e9).c_str(),
                  guid.c_str(), static_cast<long long>(status));
      ++answered;
      failed += status != 0 ? 1 : 0;
      // A child archived has completed its archive phase: it has ended.
      size_t changed = 0;
      // A failed status skips this loop, so that child's state is left alone. An error from the
      // store ends the receiving loop as well.
      for (size_t i = 0; status == 0 && i < children.size() && !err.IsError(); ++i)
        if (children[i].guid == guid) err = store->SetJobState(children[i].jobId, false, changed);
    } else if (answer->getTagID() == Common::Ack::kTag) {
      // The acknowledgement closes the batch: nothing is read after it, so a child not answered by
      // now counts as missing below.
      ack = answer->getint64(1, Common::Ack::kTag, 0x9cb015);
      std::printf("batch ack %lld\n", static_cast<long long>(ack));
      std::fflush(stdout);
      break;
    } else {
      std::printf("batch other %s\n", answer->getTagName().c_str());
    }
    std::fflush(stdout);
  }
  if (err.IsError()) return err.Push(FX_HERE);
  (void)session.Disconnect();
  // With three children answered, one of them failed, and ack 0, this reports "2 of 3" with error
  // 5. The two archived children were already recorded done.
  if (ack != 0 || failed != 0 || answered < children.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 5,
                                   "Batch of job %llu did not complete: ack %lld, %zu of %zu"
                                   " children archived",
                                   static_cast<unsigned long long>(parentId),
                                   static_cast<long long>(ack), answered - failed,
                                   children.size());
  // Every child archived: the parent's archive phase completed too.
  size_t changed = 0;
  err = store->SetJobState(parentId, false, changed);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace lmjobmgr
