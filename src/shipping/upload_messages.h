// The fields the upload queues read from a stream's Indexing::StreamInfo, and
// the messages they send and read: Indexing::TransferFileReq (announcement of
// a file to a remote log manager), Indexing::TransferFileResp (its answer),
// Indexing::TransferComplete (end of a queue) and Indexing::PlayBackReq
// (playback of a file by the local index server).
// Pure functions over message objects; no locks. A message is not shared
// between threads while it is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "indexutils/idx_db_engine_type.h"
#include "messages/message_classes.h"
#include "shipping/log_file_type.h"

namespace I2::UploadMessages {

// Stream information (an Indexing::StreamInfo, or a nested object of that
// class) ---------------------------------------------------------------------
uint64_t JobId(const WQMessageBase& info);
std::string StreamName(const WQMessageBase& info);
std::string BackupSetName(const WQMessageBase& info);
// The name that replaces the database name when the backup set's logs go by
// the alternate name.
std::string AltDbName(const WQMessageBase& info);
// The database name (inside the nested database information); "" when the
// stream carries none.
std::string DbName(WQMessageBase& info);
// Sets the database name, making the nested database information if needed.
void SetDbName(WQMessageBase& info, const std::string& name);

// Transfer of a file to a remote log manager -------------------------------
void FillTransferFileReq(Indexing::TransferFileReq& request, Indexing::LogFileType type,
                         const std::string& fileName, const Indexing::StreamInfo& info,
                         const std::vector<App::IdxDbEngineType>& engineTypes);

// What an Indexing::TransferFileResp says.
struct TransferAnswer {
  bool refused = false;   // the answer carries an error text
  std::string errorText;  // that text
  bool fileNeeded = false;  // the receiver asks for the file
};
// answer must be of that class (the caller checks its tag).
TransferAnswer ReadTransferFileResp(const WQMessageBase& answer);

void FillTransferComplete(Indexing::TransferComplete& message, const Indexing::StreamInfo& info);

// Local playback --------------------------------------------------------------
void FillPlayBackReq(Indexing::PlayBackReq& request, Indexing::LogFileType type,
                     const std::string& logFilePath, const Indexing::StreamInfo& info);
// The file of a filled request: its type and path, the rest kept.
void SetPlayBackFile(Indexing::PlayBackReq& request, Indexing::LogFileType type,
                     const std::string& logFilePath);

}  // namespace I2::UploadMessages
