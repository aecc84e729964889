/*
 * Answers an archive job's index requests, choosing the handler by the message's tag. The three
 * handlers here share one course: read the request's fields, read the control file, build the list
 * of answers together with an outcome word, record the outcome, then send the list. Scripted
 * answers are considered before the real state, which only the browse consults, through playback_.
 * Size browses and carry-forward requests are passed on to sizes_ and carry_.
 */
#include "index_ops.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "index_playback.h"
#include "messages/message_classes.h"
#include "network/tx_network.h"
#include "network/tx_network_server.h"
#include "ops_control.h"

namespace {

// The job number follows this prefix in the name of a browse that waits for playback.
constexpr char kWaitName[] = "WaitForPlayback_";
constexpr int64_t kPlaybackNotComplete = 10;
constexpr int64_t kExtentValidationFailed = 1014;
// In OnBrowse a response with this status is followed by one with kEndStatus, so an error too ends
// with an end response.
constexpr int64_t kErrorStatus = 3;
constexpr int64_t kEndStatus = 5;

constexpr uint32_t kBrowseTag = databrowse::BrowseRequest::kTag;
constexpr uint32_t kValidationTag = Indexing::DataValidationReq::kTag;
constexpr uint32_t kValidatedTag = Indexing::DataValidationResp::kTag;
constexpr uint32_t kCommitTag = Indexing::HardCommitReq::kTag;
constexpr uint32_t kCommittedTag = Indexing::HardCommitResp::kTag;

// The nested object at (ordinal, index, hash) of parent, or null.
WQMessageBase* Child(WQMessageBase* parent, uint32_t ordinal, uint32_t index, uint32_t hash,
                     uint32_t module, uint32_t number) {
  // A null parent gives null, so calls can be chained down nested objects and one missing level
  // makes all the levels below it null. isSet is asked first, so the accessor runs only for an
  // object that is present.
  if (parent == nullptr || !parent->isSet(ordinal, parent->getTagID(), hash)) return nullptr;
  return parent->getObjectAccessor(true, false, ordinal, index, parent->getTagID(), hash, module,
                                   number);
}

// A scripted error code: the number, or 0 when text is not one.
int64_t Code(const std::string& text) {
  char* end = nullptr;
  const long long code = std::strtoll(text.c_str(), &end, 10);
  // The first test rejects text without digits, the second anything left after the number: "1014"
  // gives 1014, while "", "ok" and "12x" give 0. A scripted "0" therefore reads the same as no
  // code.
  return end != text.c_str() && *end == '\0' ? code : 0;
}

}  // namespace

using simidx::BrowseAnswer;

bool IndexOps::OnMessage(CTxNetworkServer* server, int64_t handle, WQMessageBase& message,
                         int engineType) {
  const uint32_t tag = message.getTagID();
  // Carry-forward browses carry the same tag as the other browses, so they must be tested before
  // the plain kBrowseTag branch, which would otherwise take them.
  if (tag == databrowse::ResolveBrowseReq::kTag) {
    carry_.OnResolve(server, handle, message);
  } else if (tag == kBrowseTag && simidx::IsCarryForward(message)) {
    carry_.OnBrowse(server, handle, message);
  } else if (tag == kBrowseTag) {
    OnBrowse(server, handle, message, engineType);
  } else if (tag == kValidationTag) {
    OnValidation(server, handle, message);
  } else if (tag == kCommitTag) {
    OnHardCommit(server, handle, message);
  } else if (tag == Indexing::FailJob::kTag) {
    // FailJob is only written to the record and no answer is built; the message still counts as
    // handled.
    simidx::RecordOps(client_,
                      {"failjob", std::to_string(message.getint64(2, tag, 0x9a9b8)),
                       message.getstring(4, 4, tag, 0xb035e9)});
  } else {
    // The message is left untouched here, so the caller can offer it to another handler.
    return false;
  }
  return true;
}

void IndexOps::OnBrowse(CTxNetworkServer* server, int64_t handle, WQMessageBase& request,
                        int engineType) {
  // A size browse has the same tag but its own answers, so it is sorted out before the context
  // name is looked at.
  if (simidx::IsSizeBrowse(request)) {
    sizes_.OnBrowse(server, handle, request, engineType);
    return;
  }
  WQMessageBase* context = Child(&request, 2, 2, 0x508296, databrowse::BrowseContext::kModule,
                                 databrowse::BrowseContext::kNumber);
  const std::string name =
      context == nullptr ? "" : context->getstring(1, 1, databrowse::BrowseContext::kTag, 0x3a3e51);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  if (name.rfind(kWaitName, 0) != 0) return;  // not a browse this server answers
  // sizeof counts the closing null character, hence the minus one: "WaitForPlayback_42" loses 16
  // characters and leaves "42".
  const std::string job = name.substr(sizeof(kWaitName) - 1);

  WQMessageBase* options = Child(&request, 11, 11, 0x19066b, databrowse::BrowseAdvancedOptions::kModule,
                                 databrowse::BrowseAdvancedOptions::kNumber);
  WQMessageBase* config = Child(options, 3, 6, 0xa755d5, databrowse::BrowseAdvancedConfig::kModule,
                                databrowse::BrowseAdvancedConfig::kNumber);
  WQMessageBase* jobConfig = Child(config, 1, 1, 0xe0da90, databrowse::BrowseJobConfig::kModule,
                                   databrowse::BrowseJobConfig::kNumber);
  // A level missing anywhere in the chain above ends here as job 0, which the hold test below does
  // not match.
  const int64_t indexedJob =
      jobConfig == nullptr ? 0 : jobConfig->getint64(12, databrowse::BrowseJobConfig::kTag, 0x637fbf);
  WQMessageBase* container = Child(&request, 18, 21, 0xa3b61e, databrowse::EntityContainer::kModule,
                                   databrowse::EntityContainer::kNumber);
  WQMessageBase* entity = Child(container, 2, 2, 0x50569e, databrowse::BrowseEntity::kModule,
                                databrowse::BrowseEntity::kNumber);
  WQMessageBase* database = Child(entity, 2, 2, 0x13a4f7, databrowse::DatabaseEntity::kModule,
                                  databrowse::DatabaseEntity::kNumber);
  WQMessageBase* dbInfo = Child(database, 3, 6, 0x2c764c, databrowse::DatabaseInfo::kModule,
                                databrowse::DatabaseInfo::kNumber);
  // The backup set is read from the database object and the name from the object nested in it, so
  // one can be present while the other is empty.
  const std::string backupSet =
      database == nullptr ? "" : database->getstring(2, 2, databrowse::DatabaseEntity::kTag, 0xb0b209);
  const std::string dbName =
      dbInfo == nullptr ? "" : dbInfo->getstring(1, 1, databrowse::DatabaseInfo::kTag, 0x74597c);

  // Read anew for each request, so a change to the control file takes effect at the next browse.
  const simidx::OpsControl control = simidx::OpsControl::Read(client_);
  std::vector<std::unique_ptr<WQMessageBase>> answers;
  std::string outcome;
  // The order of the branches is the precedence: silence, a foreign answer and a code win over a
  // hold, and a hold wins over "played". With hold-job 7 and browse "played", a browse for job 7
  // is still "held"; one for job 8 is "played" without asking playback_.
  if (control.browse == "none") {
    outcome = "none";
  } else if (control.browse == "other") {
    outcome = "other";
    answers.push_back(std::make_unique<Common::Ack>());
  } else if (Code(control.browse) != 0) {
    outcome = "code " + control.browse;
    answers.push_back(BrowseAnswer(kErrorStatus, Code(control.browse), "Playback failed"));
    answers.push_back(BrowseAnswer(kEndStatus, 0, ""));
  } else if (control.holdJob != 0 && control.holdJob == indexedJob) {
    outcome = "held";
    answers.push_back(BrowseAnswer(kErrorStatus, kPlaybackNotComplete, "Playback is not complete"));
    answers.push_back(BrowseAnswer(kEndStatus, 0, ""));
  } else if (control.browse != "played" &&
             !playback_.JobPlayed(engineType, indexedJob, backupSet, dbName)) {
    // Reached when nothing scripted applies and JobPlayed finds the job-commit file or a log it
    // counts still unplayed. The answers are the same as for a hold; only the recorded word
    // differs.
    outcome = "not-played";
    answers.push_back(BrowseAnswer(kErrorStatus, kPlaybackNotComplete, "Playback is not complete"));
    answers.push_back(BrowseAnswer(kEndStatus, 0, ""));
  } else {
    outcome = "played";
    answers.push_back(BrowseAnswer(kEndStatus, 0, ""));
  }
  // Recorded before sending, and also for "none", where the list of answers is empty.
  simidx::RecordOps(client_, {"browse", job, std::to_string(indexedJob), backupSet, dbName, outcome});
  (void)simidx::SendAnswers(server, handle, answers);
}

// Builds the scripted number of progress answers and then one final answer, all sent in that order
// as one list.
void IndexOps::OnValidation(CTxNetworkServer* server, int64_t handle, WQMessageBase& request) {
  const std::string job = std::to_string(request.getint64(3, kValidationTag, 0x9a9b8));
  const std::string backupSet = request.getstring(6, 6, kValidationTag, 0x4818a1);
  const std::string dbName = request.getstring(7, 7, kValidationTag, 0x2e8c29);
  const simidx::OpsControl control = simidx::OpsControl::Read(client_);
  std::vector<std::unique_ptr<WQMessageBase>> answers;
  std::string outcome = "ok";
  if (control.validation == "none" || control.validation == "other") {
    outcome = control.validation;
    if (control.validation == "other") answers.push_back(std::make_unique<Common::Ack>());
  } else {
    // A progress answer sets field 3 alone. With a count of 0 or less the loop adds none and the
    // final answer stands alone.
    for (int64_t i = 0; i < control.progress; ++i) {
      auto progress = std::make_unique<Indexing::DataValidationResp>();
      progress->setint64(3, 3, 1, kValidatedTag, 0xeae51c);
      answers.push_back(std::move(progress));
    }
    auto answer = std::make_unique<Indexing::DataValidationResp>();
    // Text that is not a number gives 0 here, and the final answer then goes out with no fields
    // set, which is the "ok" case.
    const int64_t code = Code(control.validation);
    if (code != 0) {
      outcome = "code " + control.validation;
      answer->setint64(1, 1, code, kValidatedTag, 0x9cb015);
      answer->setstring(2, 2, control.validationText.empty() ? "validation failed" : control.validationText,
                        kValidatedTag, 0xcb7839);
    }
    // Component names go only with code 1014. With validation "1014" and components "a,b" the code
    // and text set above stay, the outcome "code 1014" becomes "components a,b", and the answer
    // lists a and b.
    if (code == kExtentValidationFailed && !control.components.empty()) {
      outcome = "components " + control.components;
      std::vector<std::string> names;
      // Splitting at commas keeps an empty name between two commas but adds none after a trailing
      // one: "a,,b" gives three names, "a," gives one.
      std::stringstream list(control.components);
      std::string name;
      while (std::getline(list, name, ',')) names.push_back(name);
      Indexing::FailedComponentList failed;
      failed.getliststring(1, 1, Indexing::FailedComponentList::kTag, 0xe4a1fe, true) = names;
      answer->setObjectAccessor(failed, 4, 4, kValidatedTag, 0x89edb3);
    }
    answers.push_back(std::move(answer));
  }
  // The progress value is the scripted count, written for "none" and "other" too, although no
  // progress answers are built for them.
  simidx::RecordOps(client_, {"validation", job, backupSet, dbName, outcome,
                              "progress=" + std::to_string(control.progress)});
  (void)simidx::SendAnswers(server, handle, answers);
}

// Follows the same course as OnValidation without progress answers or components. The job id is in
// field 1 of this request, not field 3, and playback_ is not consulted.
void IndexOps::OnHardCommit(CTxNetworkServer* server, int64_t handle, WQMessageBase& request) {
  const std::string job = std::to_string(request.getint64(1, kCommitTag, 0x9a9b8));
  const std::string backupSet = request.getstring(6, 6, kCommitTag, 0x4818a1);
  const std::string dbName = request.getstring(7, 7, kCommitTag, 0x2e8c29);
  const simidx::OpsControl control = simidx::OpsControl::Read(client_);
  std::vector<std::unique_ptr<WQMessageBase>> answers;
  std::string outcome = "ok";
  if (control.hardcommit == "none" || control.hardcommit == "other") {
    outcome = control.hardcommit;
    if (control.hardcommit == "other") answers.push_back(std::make_unique<Common::Ack>());
  } else {
    auto answer = std::make_unique<Indexing::HardCommitResp>();
    const int64_t code = Code(control.hardcommit);
    // Without a code the response stays empty, which stands for success; with one, a default text
    // is used when none is scripted.
    if (code != 0) {
      outcome = "code " + control.hardcommit;
      answer->setint64(1, 1, code, kCommittedTag, 0x9cb015);
      answer->setstring(2, 2, control.hardcommitText.empty() ? "commit failed" : control.hardcommitText,
                        kCommittedTag, 0xcb7839);
    }
    answers.push_back(std::move(answer));
  }
  simidx::RecordOps(client_, {"hardcommit", job, backupSet, dbName, outcome});
  (void)simidx::SendAnswers(server, handle, answers);
}
