// The fields of the live-update messages that the transactions read and
// write: Indexing::IdxLiveUpdateReq, Indexing::LiveLogsProps,
// Indexing::LiveUpdateHeader, the erase request's paths and user ids.
// Pure functions on messages the caller holds; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class WQMessageBase;

namespace I2::tx {

// Indexing::IdxLiveUpdateReq
int64_t TransactionId(const WQMessageBase& req);
void SetTransactionId(WQMessageBase& req, int64_t id);
// The low 32 bits of the update kind; 0 marks an erase.
int32_t UpdateKind(const WQMessageBase& req);
std::string BackupSet(const WQMessageBase& req);
// Field 1 of the nested database object; "" when it is missing.
std::string DbName(const WQMessageBase& req);
void SetDbName(WQMessageBase& req, const std::string& dbName);
// The erase request (field 6), or null; looked up without making it.
WQMessageBase* EraseRequest(WQMessageBase& req);

// databrowse::BrowseRequest: the path texts of its path list, in order.
std::vector<std::string> BrowsePaths(WQMessageBase& browse);
// The user id of the advanced options, then of the user context's entity;
// 0 when neither is set or both are 0.
int64_t BrowseUserId(WQMessageBase& browse);

// Indexing::LiveLogsProps
int64_t PropsFolderId(const WQMessageBase& props);
int64_t PropsLastId(const WQMessageBase& props);
void SetPropsFolderId(WQMessageBase& props, int64_t folder);
void SetPropsLastId(WQMessageBase& props, int64_t id);

// Indexing::LiveUpdateHeader
int64_t HeaderFolderId(const WQMessageBase& header);
void SetHeaderFolderId(WQMessageBase& header, int64_t folder);

}  // namespace I2::tx
