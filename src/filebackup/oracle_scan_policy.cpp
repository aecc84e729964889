// The Oracle scan policy: metadata lines and SCN details, backup pieces,
// their restart part and the post-backup commit; and its item callback.
#include "filebackup/oracle_scan_policy.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "appmgr/execute_sp.h"
#include "archive/archive_request.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "foundation/string_util.h"
#include "foundation/utf8_names.h"
#include "messages/catalogue.h"

namespace I2 {
namespace {

// Gathers two kinds of state during a backup and hands them over at its end: the SCN texts with
// their key, and a request listing archive files with the items written to each.
// xmlMetadataCallback fills the first during the scan, while OracleBackupItemCallback feeds the
// second through addArchFileInfo, addControlFileBkpPiece and dropArchFileInfo. An archive file has
// to be recorded before its items, as an item goes under the last recorded one. The restart
// methods write both kinds to text and read them back, so an interrupted job can carry on with
// them. postBackupTask then merges, updates the job and commits, in that order.
constexpr unsigned int kOracleError = 0x306;
constexpr char kSeparator = '\x12';

// The Oracle part of the agent's metadata (22/674).
constexpr uint32_t kOracleTag = Wex::OracleLogBackupMetadata::kTag;
constexpr uint32_t kMetadataTag = Wex::LogBackuptoDiskWexMetadata::kTag;
// The piece messages (10/178, 10/179, 10/180, 10/181).
constexpr uint32_t kPieceTag = MediaManager::ArchFileOracleBackupPiece::kTag;
constexpr uint32_t kOffsetTag = MediaManager::ArchFileOracleBackupPieceOffSet::kTag;
constexpr uint32_t kRequestTag = MediaManager::SetArchFileOracleBackupPieceOffSetReq::kTag;
constexpr uint32_t kReplyTag = MediaManager::SetArchFileOracleBackupPieceOffSetResp::kTag;
constexpr uint32_t kHubgroupIdHash = 0xabf829;
constexpr uint32_t kFileNameHash = 0x25c627;
constexpr uint32_t kErrorCodeHash = 0x9cb015;

// Returns the request's own list by reference, so a push_back, erase or clear by the caller
// changes the request that is later serialized.
std::vector<WQMessageBase>& Pieces(WQMessageBase& request) {
  return request.getlistobject(1, 1, kRequestTag, WQFieldNameHash("backupPieces"), true);
}

std::vector<WQMessageBase>& Offsets(WQMessageBase& piece) {
  return piece.getlistobject(4, 4, kPieceTag, WQFieldNameHash("pieceOffsets"), true);
}

// Whether any archive file of a request holds an item. Not only the last:
// an archive file may hold nothing but metadata entries, and the pieces
// before it still have to be committed.
bool HoldsItems(MediaManager::SetArchFileOracleBackupPieceOffSetReq* request) {
  // A null request counts as holding nothing, which lets postBackupTask pass a policy's pointer
  // without testing it first.
  if (request == nullptr) return false;
  for (WQMessageBase& piece : Pieces(*request))
    if (!Offsets(piece).empty()) return true;
  return false;
}

// Restart fields are joined by "###": a field's '#' would shift the fields
// (a piece named "a###b", an SCN text ending in '#'), so each '#' is written
// as the escape 0x01 and '3', and the escape itself as 0x01 and '1'. Stored
// fields hold no 0x01 (the scan refuses SCN texts and paths with a control
// character), so restart information written without escapes reads back
// the same.
constexpr char kEscape = '\x01';

// The result holds no '#' at all, so a "###" in the finished restart text can only be a separator.
// For example "a###b" becomes 'a', three pairs of 0x01 and '3', then 'b': 8 bytes from 5.
std::string EscapeRestartField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '#' || c == kEscape) {
      out += kEscape;
      out += c == '#' ? '3' : '1';
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeRestartField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Undoes complete pairs only; a 0x01 at the end or before another character is copied as it
    // stands. The ++i in the next line steps over the second byte, so 0x01 '1' '3' reads back as
    // 0x01 and '3', not as a '#'.
    if (text[i] == kEscape && i + 1 < text.size() && (text[i + 1] == '3' || text[i + 1] == '1')) {
      out += text[++i] == '3' ? '#' : kEscape;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string PieceFileName(const std::string& path) {
  // Whichever kind of slash comes last makes the cut: "a/b\c" gives "c". A path that ends in a
  // slash gives an empty name.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

OracleScanCallbackHandler::~OracleScanCallbackHandler() = default;

ScanReturnCode OracleScanCallbackHandler::directoryCallback(const std::string& directory,
                                                            const char* name) {
  return TimestampFolderRule(directory, name);
}

ScanReturnCode OracleScanCallbackHandler::fileCallback(const std::string& directory,
                                                       const char* name) {
  return DumpFileRule(directory, name);
}

ScanReturnCode OracleScanCallbackHandler::xmlMetadataCallback(
    Wex::LogBackuptoDiskWexMetadata& metadata) {
  const uint32_t partHash = WQFieldNameHash("oracleMetadata");
  // This and the exits below leave before anything is stored, so ignored metadata changes neither
  // the pending lines nor the SCN details kept so far.
  if (!metadata.isSet(1, kMetadataTag, partHash)) {
    FB_LOG(-1, JobId(), "Ignoring Metadata as Oracle entries not populated");
    return SCAN_IGNORE;
  }
  WQMessageBase* part = metadata.getObjectAccessor(true, false, 1, 1, kMetadataTag, partHash,
                                                   Wex::OracleLogBackupMetadata::kModule,
                                                   Wex::OracleLogBackupMetadata::kNumber);
  if (part == nullptr) return SCAN_IGNORE;
  const std::string text = part->getstring(6, 12, kOracleTag, WQFieldNameHash("scnText"));
  // The first text is the one that must be present; updateJobXMLAndAttributes refuses to run
  // without it too. The other two texts may be empty.
  if (text.empty()) return SCAN_IGNORE;
  const std::string text2 = part->getstring(7, 16, kOracleTag, WQFieldNameHash("scnText2"));
  const std::string extra = part->getstring(5, 8, kOracleTag, WQFieldNameHash("scnExtraText"));
  // The texts go into one collect-file line: a line feed would add a line
  // naming any path, and the separator would shift the fields.
  if (FXString::HoldsControlCharacter(text) || FXString::HoldsControlCharacter(text2) ||
      FXString::HoldsControlCharacter(extra)) {
    FB_LOG(-1, JobId(), "Ignoring Metadata [%s] as its SCN texts hold a control character",
           metadataFilePath.c_str());
    return SCAN_IGNORE;
  }
  const int64_t key = part->getint64(7, kOracleTag, WQFieldNameHash("scnDetailsKey"));
  // The four members change together, so the texts kept belong to the key kept. The test is
  // strict: of two records with the same key the first stays, and against the starting key of 0 a
  // record with key 0 is not taken, though its line is still queued below.
  if (key > scnDetailsKey) {
    scnText2 = text2;
    scnText = text;
    scnExtraText = extra;
    scnDetailsKey = key;
  }
  char type[16];
  // With the texts "100", "200" and "x" the line is the prefix, "22_100", the separator, "200_x"
  // and a line feed. An empty second or third text still leaves its separator or "_" in place, so
  // the fields keep their positions.
  std::snprintf(type, sizeof type, "%d_", 22);
  std::string line = kDbLogBkpMetadataPrefix;
  line += type;
  line += text;
  line += kSeparator;
  line += text2;
  line += "_";
  line += extra;
  line += "\n";
  // Goes ahead of entries already pending; when several metadata records arrive, the latest stands
  // first.
  pendingEntries.push_front(line);
  return SCAN_IGNORE;
}

void OracleScanCallbackHandler::addArchFileInfo(const ArchiveFileId_t& archiveFile) {
  // The request is made on the first archive file, so a policy that saw none keeps a null pointer
  // and its restart part starts at the key. The new piece has no offsets yet;
  // addControlFileBkpPiece adds them while it is the last in the list.
  if (pieceRequest == nullptr)
    pieceRequest = std::make_unique<MediaManager::SetArchFileOracleBackupPieceOffSetReq>();
  MediaManager::ArchFileOracleBackupPiece piece;
  piece.setint64(1, 1, archiveFile.archiveFileId, kPieceTag, WQFieldNameHash("archFileNumber"));
  piece.setint64(2, 2, archiveFile.hubgroupId, kPieceTag, kHubgroupIdHash);
  // Without a job the instance is written as 0.
  const int64_t instance =
      job != nullptr ? static_cast<int32_t>(ArchiveRequest::InstanceId(*job->getParam())) : 0;
  piece.setint64(3, 3, instance, kPieceTag, WQFieldNameHash("pieceInstanceId"));
  Pieces(*pieceRequest).push_back(piece);
}

void OracleScanCallbackHandler::dropArchFileInfo(const ArchiveFileId_t& archiveFile) {
  if (pieceRequest == nullptr) return;
  std::vector<WQMessageBase>& pieces = Pieces(*pieceRequest);
  // All three conditions must hold: a piece that already has an offset stays even when both ids
  // match, so no recorded item is lost. The request itself remains when its last piece goes.
  std::erase_if(pieces, [&](WQMessageBase& piece) {
    return piece.getint64(1, kPieceTag, WQFieldNameHash("archFileNumber")) ==
               archiveFile.archiveFileId &&
           piece.getint64(2, kPieceTag, kHubgroupIdHash) == archiveFile.hubgroupId &&
           Offsets(piece).empty();
  });
}

bool OracleScanCallbackHandler::addControlFileBkpPiece(const std::string& path,
                                                       unsigned long long offset) {
  // Both tests are needed: the request is null before the first archive file, and its list can be
  // empty after dropArchFileInfo or after another policy's postBackupTask has taken the pieces.
  if (pieceRequest == nullptr || Pieces(*pieceRequest).empty()) {
    FB_LOG(-1, JobId(), "Archivefile details not initialized");
    return false;
  }
  MediaManager::ArchFileOracleBackupPieceOffSet item;
  // As the index names the item: a name that is not UTF-8 would make the
  // request no XML at all.
  item.setstring(1, 1, fxnames::IndexForm(PieceFileName(path)), kOffsetTag, kFileNameHash);
  item.setint64(2, 5, static_cast<int64_t>(offset), kOffsetTag, WQFieldNameHash("pieceOffset"));
  Offsets(Pieces(*pieceRequest).back()).push_back(item);
  return true;
}

// Adds to the caller's text and returns that same string. Without a request, key 42 and the texts
// "a", "b" and "" add "###42###a###b###".
std::string& OracleScanCallbackHandler::wexSpecificRestartString(std::string& text) {
  text += "###";
  if (pieceRequest != nullptr) {
    std::string xml;
    // When serializing fails, the XML and its separator are both left out, so the reader still
    // finds the key as the first field.
    if (pieceRequest->serialize(xml, false) == 0) {
      text.reserve(text.size() + 4096);
      text += EscapeRestartField(xml);
      text += "###";
    } else {
      FB_LOG(-1, JobId(), "Failed to serialize Oracle backuppieces XML errorStr = [%s]",
             "XML serialization failed");
    }
  }
  char key[32];
  // 32 bytes are enough for any 64-bit number: at most 20 characters with the sign, and the
  // closing zero.
  std::snprintf(key, sizeof key, "%lld", static_cast<long long>(scnDetailsKey));
  text += key;
  text += "###";
  text += EscapeRestartField(scnText);
  text += "###";
  text += EscapeRestartField(scnText2);
  text += "###";
  text += EscapeRestartField(scnExtraText);
  return text;
}

CZuError OracleScanCallbackHandler::parseWexSpecificRestartString(
    std::list<std::string>& fields) {
  // Fields are taken strictly in the order written. The first character tells the two forms apart:
  // XML begins with '<', which a decimal key cannot.
  auto field = fields.begin();
  // A part written without a piece request starts with the key.
  if (field != fields.end() && !field->empty() && field->front() == '<') {
    // Read into a new request that replaces the member only after success, so unreadable XML
    // leaves the present pieces as they were.
    auto request = std::make_unique<MediaManager::SetArchFileOracleBackupPieceOffSetReq>();
    if (request->unserialize(UnescapeRestartField(*field)) != 0) {
      FB_LOG(-1, JobId(), "Failed to unserialize XML [%s] from restart string", field->c_str());
      return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError,
                                     "Failed to unserialize Oracle backuppieces XML error = [%s]",
                                     "XML unserialization failed");
    }
    pieceRequest = std::move(request);
    ++field;
  }
  // This order must match the one in wexSpecificRestartString, or the texts would change places
  // after a restart.
  std::string* texts[] = {&scnText, &scnText2, &scnExtraText};
  if (field == fields.end()) return CZuError::Success();
  // Text that does not start with a number gives a key of 0, which any positive key from later
  // metadata replaces.
  scnDetailsKey = std::atoll(field->c_str());
  ++field;
  // A list that ends early is accepted; the texts it does not reach keep their present values.
  for (std::string* text : texts) {
    if (field == fields.end()) break;
    *text = UnescapeRestartField(*field);
    ++field;
  }
  return CZuError::Success();
}

CZuError OracleScanCallbackHandler::postBackupTask() {
  // With a single record there is nothing to merge, and the policy's own pieces are used as they
  // are.
  if (job != nullptr && job->getCollectFileInfo()->size() >= 2) {
    for (DbLogsBkpCollectFileInfo& record : *job->getCollectFileInfo()) {
      // Its own record must be passed over: the steps below would append the list to itself and
      // then clear it, losing every piece.
      if (record.scanHandler.get() == this) continue;
      auto* other = dynamic_cast<OracleScanCallbackHandler*>(record.scanHandler.get());
      // The cast gives null for a missing handler or one of another kind. A policy without items
      // is passed over whole, so its SCN details are not compared either.
      if (other == nullptr || !HoldsItems(other->pieceRequest.get())) continue;
      if (pieceRequest == nullptr)
        pieceRequest = std::make_unique<MediaManager::SetArchFileOracleBackupPieceOffSetReq>();
      std::vector<WQMessageBase>& mine = Pieces(*pieceRequest);
      std::vector<WQMessageBase>& theirs = Pieces(*other->pieceRequest);
      mine.insert(mine.end(), theirs.begin(), theirs.end());
      // Emptying the source leaves each piece with one policy, so a repeated call would not add it
      // twice.
      theirs.clear();
      // As in xmlMetadataCallback, the larger key wins and a tie keeps the details already here.
      if (other->scnDetailsKey > scnDetailsKey) {
        scnText2 = other->scnText2;
        scnText = other->scnText;
        scnExtraText = other->scnExtraText;
        scnDetailsKey = other->scnDetailsKey;
      }
    }
  }
  // Comes after the merge so that the job gets the details of the largest key found, and before
  // the item check so that it gets them even when there are no pieces to commit.
  CZuError update = updateJobXMLAndAttributes();
  if (update.IsError())
    FB_LOG(-1, JobId(), "Failed to update JOB XML error =[%s]", update.AsString().c_str());
  // Also covers a null request, so pieceRequest can be used without a test from here on.
  if (!HoldsItems(pieceRequest.get()))
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError, "Controlfile backuppieces not populated");
  std::string request;
  if (pieceRequest->serialize(request, false) != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError,
                                   "Internal error: XML serialization failed error = [%s]",
                                   "XML serialization failed");
  std::string reply;
  App_ExecuteSP executor;
  if (executor.executeStoredProcedure(kRequestTag, request, reply, nullptr) != 0)
    return FXErrorUtil::ErrorWin32(
        FX_HERE, kOracleError,
        "Failed to execute stored procedure SetArchFileOracleBackupPieceOffSet for comitting "
        "backuppices error = [%s]",
        executor.getErrorString().c_str());
  MediaManager::SetArchFileOracleBackupPieceOffSetResp answer;
  if (answer.unserialize(reply) != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError, "Failed to unserialize output [%s]",
                                   reply.c_str());
  // The call can succeed and the reply be readable while the procedure itself reports an error; a
  // code other than 0 therefore fails the task as well.
  const int code = static_cast<int>(answer.getint64(1, kReplyTag, kErrorCodeHash));
  if (code != 0) {
    FB_LOG(-1, JobId(), "Updating XML [%s] into DB failed with an error [%d]", request.c_str(),
           code);
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError,
                                   "DB error while comitting  backuppieces, Failed to commit "
                                   "Oracle controlfile backuppices errorCode = [%d]",
                                   code);
  }
  return CZuError::Success();
}

CZuError OracleScanCallbackHandler::updateJobXMLAndAttributes() {
  if (scnText.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError,
                                   "SCN and Backup completion time not updated");
  constexpr uint32_t kDetailsTag = JobManager::OracleJobDetails::kTag;
  JobManager::OracleJobDetails details;
  details.setint64(1, 1, 1, kDetailsTag, WQFieldNameHash("oracleDetailsSet"));
  details.setint64(2, 2, 0, kDetailsTag, WQFieldNameHash("oracleDetailsFlag"));
  details.setint64(11, 20, scnDetailsKey, kDetailsTag, WQFieldNameHash("scnDetailsKey"));
  details.setstring(10, 16, scnExtraText, kDetailsTag, WQFieldNameHash("scnExtraText"));
  details.setstring(13, 25, scnText, kDetailsTag, WQFieldNameHash("scnText"));
  // The second text is left out of the XML when empty, whereas the extra text is set either way.
  if (!scnText2.empty())
    details.setstring(12, 21, scnText2, kDetailsTag, WQFieldNameHash("scnText2"));
  JobManager::BkpJobDetailsXml jobDetails;
  jobDetails.setObjectAccessor(details, 8, 8, JobManager::BkpJobDetailsXml::kTag,
                               WQFieldNameHash("oracleJobDetails"));
  std::string xml;
  if (jobDetails.serialize(xml, false) != 0)
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError, "Failed to serialize Job XML");
  // A missing job ends in a null client and so in the same error as a refused XML.
  TXBkpJobClient* client = job != nullptr ? job->getJobObjectPtr() : nullptr;
  if (client == nullptr || !client->setXmlBlob(xml, 0))
    return FXErrorUtil::ErrorWin32(FX_HERE, kOracleError, "Failed to set Job XML");
  // 0x12000 is 0x2000 with the bit 0x10000 added; that bit marks a job that has an extra SCN text.
  const unsigned long long bits = scnExtraText.empty() ? 0x2000 : 0x12000;
  char parameters[1024];
  // Joins the two texts with the same separator as the metadata line. snprintf keeps at most 1023
  // characters, so longer texts are cut off.
  std::snprintf(parameters, sizeof parameters, "%s%c%s", scnText.c_str(), kSeparator,
                scnText2.c_str());
  FB_LOG(0, JobId(), "getJobObjectPtr()->setOraBackupParameters(%s)", parameters);
  client->setOraBackupParameters(parameters);
  FB_LOG(0, JobId(), "setBkpAttributes(%lld)", static_cast<long long>(bits));
  client->setBkpAttributes(bits);
  if (!client->updateInfo(false, nullptr))
    FB_LOG(-1, JobId(), "Failed to update JobManager with SCN details and bkpAttributes");
  else
    FB_LOG(0, JobId(), "Successfully updated the SCN details");
  return CZuError::Success();
}

// The piece has to exist before the first item arrives, or itemBackupCallback would find no
// archive file to put it under.
void OracleBackupItemCallback::archFileCreateCallback(const ArchiveFileId_t& archiveFile) {
  FSBackupItemCallback::archFileCreateCallback(archiveFile);
  if (oraclePolicy != nullptr) oraclePolicy->addArchFileInfo(archiveFile);
}

void OracleBackupItemCallback::archFileNotKeptCallback(const ArchiveFileId_t& archiveFile) {
  if (oraclePolicy != nullptr) oraclePolicy->dropArchFileInfo(archiveFile);
}

// The result tells the caller whether the item was recorded: false without a policy or before any
// archive file.
bool OracleBackupItemCallback::itemBackupCallback(const std::string& path,
                                                  unsigned long long offset) {
  if (oraclePolicy == nullptr) return false;
  return oraclePolicy->addControlFileBkpPiece(path, offset);
}

}  // namespace I2
