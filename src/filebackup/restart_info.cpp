// BackupFilesInLogManager: the job manager's restart string, the collect-file
// offsets it may carry, and the restart-information file of each collect
// file ("<sweep path>/collecttot_<N>_<job id>.restartinfo").
#include <cerrno>
#include <cstdlib>
#include <string>

#include "archive/archive_request.h"
#include "common/collect_file_names.h"
#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "filebackup/metadata_reader.h"
#include "foundation/fx_file.h"
#include "foundation/path.h"
#include "foundation/string_util.h"
#include "sqlcommon/imitator.h"

namespace I2 {

// Restores where a sweep stopped and records how far each collect file has got. The restart string
// is split into a phase and a job part, and the job part becomes a map of offsets keyed by
// collect-file number. That map has to be filled before a collect file's own restart information
// is read, because the reader looks its offset up there. Saving and reading share one text form,
// "phase###earliest###latest" plus the policy's part, so both sides must change together. Failures
// to read or write that file are logged, not returned.
CZuError BackupFilesInLogManager::parseRestartString(const std::string& restartString,
                                                     std::string& jobRestartString,
                                                     Phase& phase) {
  FB_LOG(0, JobId(), "JM Restart string [%s]", restartString.c_str());
  jobRestartString.clear();
  // Both outputs are reset first, so an empty string yields PHASE_START and an empty job part, and
  // a string without the moniker is taken whole as the job part.
  phase = PHASE_START;
  if (restartString.empty()) return CZuError::Success();
  const size_t at = restartString.find(PHASE_MONIKER);
  if (at == std::string::npos) {
    jobRestartString = restartString;
    return CZuError::Success();
  }
  // sizeof counts the terminating null, hence the minus one. The atoi below stops at the first
  // non-digit and gives 0 when no number follows.
  const size_t after = at + sizeof(PHASE_MONIKER) - 1;
  phase = static_cast<Phase>(std::atoi(restartString.c_str() + after));
  // The single character before the moniker is dropped as its separator. With "A ", the moniker
  // and then "2 -o5|100", the phase is 2 and the job part becomes "A" followed by " -o5|100" after
  // one more blank.
  if (at > 0) jobRestartString = restartString.substr(0, at - 1);
  const size_t rest = restartString.find_first_not_of("0123456789", after);
  if (rest != std::string::npos) jobRestartString += " " + restartString.substr(rest);
  return CZuError::Success();
}

CZuError BackupFilesInLogManager::parseRestartString() {
  return parseRestartString(m_restartString, m_jobRestartString, m_phase);
}

CZuError BackupFilesInLogManager::parseOffsetsFromRestartString() {
  // Parsing afresh replaces m_jobRestartString, which also undoes the rewriting an earlier call
  // did to it.
  CZuError err = parseRestartString(m_restartString, m_jobRestartString, m_phase);
  if (err.IsError()) return err.Push(FX_HERE);
  if (!m_jobRestartString.empty()) {
    FB_LOG(0, JobId(), "RestartString [%s] JobRestartString [%s] currentPhase [%d]",
           m_restartString.c_str(), m_jobRestartString.c_str(), static_cast<int>(m_phase));
    parseCollectFileRestartString();
  }
  return CZuError::Success();
}

void BackupFilesInLogManager::parseCollectFileRestartString() {
  if (m_jobRestartString.empty()) {
    FB_LOG(0, JobId(), "Restart string empty");
    return;
  }
  // Offsets already held win: a second call neither merges new ones nor rewrites the text.
  if (!m_collectFileOffsets.empty()) return;
  // A reference, so the member itself ends up in the compact form.
  std::string& text = m_jobRestartString;
  // Markers are replaced before blanks go, so "-o5|100 -o7|0" becomes "@5|100@7|0" and then the
  // map {5: 100, 7: 0}.
  for (size_t at = text.find("-o"); at != std::string::npos; at = text.find("-o", at + 1))
    text.replace(at, 2, "@");
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  text = compact;
  for (const std::string& piece : FXString::Split(text, "@")) {
    const size_t bar = piece.find('|');
    // Pieces without a bar, or with nothing after it, carry no offset and are skipped. If a number
    // occurs twice, the later offset replaces the earlier.
    if (bar == std::string::npos || bar + 1 == piece.size()) continue;
    m_collectFileOffsets[std::atol(piece.substr(0, bar).c_str())] =
        std::atol(piece.c_str() + bar + 1);
  }
}

void BackupFilesInLogManager::saveRestartInfo(const DbLogsBkpCollectFileInfo& record,
                                              Phase phase) {
  // Lives until the method returns, so the folder lookup and the write both happen within its
  // scope.
  Imitator imitator(record.sweepPath);
  const std::string path = RestartInfoPath(record);
  std::string text = std::to_string(static_cast<int>(phase));
  // A record without a policy saves the bare phase. The newline is trimmed again on reading.
  if (record.scanHandler != nullptr) text += "###" + record.scanHandler->toString() + "\n";
  // Written in the folder the scan opened, never through the path.
  const SweepFolderPtr folder = FolderOf(record);
  // A missing folder is turned into an ENOENT error so that both kinds of failure reach the same
  // log line.
  CZuError err = folder == nullptr
                     ? FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No folder for [%s]", path.c_str())
                     : folder->WriteFile(CollectFileRestartInfoName(record.number, JobId()), text);
  if (err.IsError())
    FB_LOG(-1, JobId(),
           "Failed to save the restart info for collectfile [%s] as file creation [%s] failed  "
           "errorno [%d]",
           record.collectFile.c_str(), path.c_str(), FXErrorUtil::GetErrNo(err));
}

void BackupFilesInLogManager::parseCollectFileRestartInfoFileAndPopulateOffset(
    DbLogsBkpCollectFileInfo& record) {
  bool offsetFound = false;
  const auto offset = m_collectFileOffsets.find(record.number);
  if (offset != m_collectFileOffsets.end()) {
    record.restartOffset = offset->second;
    // An offset of 0 is stored but does not count as found, so the file is still reported as
    // starting from the beginning.
    offsetFound = offset->second != 0;
    FB_LOG(0, JobId(), "Setting collectfile offset [%ld] for collectfile [%s] with id [%d] ",
           offset->second, record.collectFile.c_str(), record.number);
  }
  const std::string path = RestartInfoPath(record);
  // Read as an agent's metadata is: a regular file, no link, bounded.
  std::string text;
  CZuError err = ReadFileIntoString(path, text);
  if (err.IsError()) {
    // Errno 2 is a file that does not exist, as when nothing has been saved yet, and is passed
    // over silently. On any read failure record.phase keeps its value.
    if (FXErrorUtil::GetErrNo(err) != 2)
      FB_LOG(-1, JobId(), "Opening file [%s] failed with error [%s], ignoring restart info",
             path.c_str(), err.AsString().c_str());
  } else {
    FXString::Trim(text, " \t\n");
    std::vector<std::string> parts = FXString::Split(text, "###");
    std::list<std::string> fields(parts.begin(), parts.end());
    // Counts non-empty fields only. "3###1700000000###1700003600" gives phase 3, then the earliest
    // and the latest time.
    int counted = 0;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it->empty()) continue;
      ++counted;
      if (counted == 1) {
        record.phase = std::atoi(it->c_str());
      } else if (counted == 2 || counted == 3) {
        // The policy is created only once a time field needs it, and the record owns it. For an
        // application type without a policy it stays null: the times are logged and ignored, but
        // the phase read before them still holds.
        if (counted == 2 && record.scanHandler == nullptr)
          record.scanHandler.reset(ScanCallbackHandler::GetScanInfo(
              static_cast<int>(ArchiveRequest::AppType(m_param)), this));
        if (record.scanHandler == nullptr) {
          FB_LOG(-1, JobId(),
                 "Ignoring archfile create time restart info  [%s] since ScanCallbackPtr is null",
                 it->c_str());
        } else if (counted == 2) {
          record.scanHandler->earliestTime = std::atol(it->c_str());
        } else {
          record.scanHandler->latestTime = std::atol(it->c_str());
        }
      } else {
        // From the fourth field on the text belongs to the policy, so the fields before it are
        // removed and its parser starts at its own part. The loop must end here because the rest
        // is not for it to interpret.
        fields.erase(fields.begin(), it);
        break;
      }
    }
    if (record.scanHandler != nullptr && !fields.empty()) {
      CZuError policyErr = record.scanHandler->parseWexSpecificRestartString(fields);
      if (policyErr.IsError())
        FB_LOG(-1, JobId(), "Failed to retrieve backuppieces info err = [%s]",
               policyErr.AsString().c_str());
    }
  }
  // This test only chooses the log line; the record has been filled by now.
  if (offsetFound || record.phase > PHASE_BACKUP) {
    if (record.phase > PHASE_BACKUP)
      FB_LOG(0, JobId(), "Skipping backup for collectfile [%s] as backup has already been completed",
             record.collectFile.c_str());
  } else {
    FB_LOG(0, JobId(), "starting scan & backup from beginning for collectid [%d] ", record.number);
  }
}

void BackupFilesInLogManager::updateSweepPhase(bool, Phase phase) {
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    // A record already at or past the phase is skipped, so a later call cannot save a lower phase
    // over a higher one. The comparison uses the phase held in the record, which saving does not
    // change.
    if (record.phase >= phase) continue;
    // A phase past the backup says the collect file is on media: only one
    // whose backup completed in this job (or was restored as done) gets it.
    if (phase > PHASE_BACKUP && !record.backupDone) {
      FB_LOG(1, JobId(), "Collect file [%s] was not backed up by this job: it stays at phase [%d]",
             record.collectFile.c_str(), static_cast<int>(PHASE_BACKUP));
      continue;
    }
    saveRestartInfo(record, phase);
  }
}

}  // namespace I2
