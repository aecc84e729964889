// The fields of Indexing::StreamInfo, Indexing::IdxCommand and
// IdxMetadata::IdxDbInfo that the index client reads and writes. Pure
// functions on messages the caller holds; no locks.
#pragma once

#include <string>

#include "messages/message_classes.h"

namespace I2::ClientFields {

// The database of a command, or null when it names none.
const WQMessageBase* CommandDb(Indexing::IdxCommand& command);
// The archive-file information of an opening or closing command (type 3
// or 4), or null for any other command.
const WQMessageBase* CommandAfileInfo(Indexing::IdxCommand& command);
// The archive file id of archive-file information (its field 3).
uint32_t AfileId(const WQMessageBase& afileInfo);
// The command type (field 1).
int64_t CommandType(const Indexing::IdxCommand& command);
// Stores a copy of db as the command's database; the copy.
WQMessageBase& SetCommandDb(Indexing::IdxCommand& command, const WQMessageBase& db);
// The database of a stream description, or null.
const WQMessageBase* StreamDb(Indexing::StreamInfo& info);
// Stores a copy of db as the stream's database.
void SetStreamDb(Indexing::StreamInfo& info, const WQMessageBase& db);

std::string DbName(const WQMessageBase& db);
void SetDbName(WQMessageBase& db, const std::string& name);
std::string SecondId(const WQMessageBase& db);
std::string ThirdId(const WQMessageBase& db);
std::string StreamName(const WQMessageBase& info);

}  // namespace I2::ClientFields
