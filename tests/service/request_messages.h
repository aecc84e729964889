// Requests as peers send them, with the fields the dispatcher reads, and
// checks of the refusals the service sends while a request's owner is not
// built. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "messages/message_classes.h"

namespace svctest {

// The ordering key of a name: its CRC-64 shifted right by one bit.
uint64_t KeyOf(const std::string& name);

// A stream request (begin-stream, log-file, log-items, end-stream or
// commit-items) of stream in job.
std::unique_ptr<WQMessageBase> StreamRequest(uint32_t tag, int64_t jobId, const std::string& stream);
// An archive request of jobId; catalogJob > 0 makes it a catalog request.
std::unique_ptr<WQMessageBase> ArchiveRequest(int64_t jobId, bool silent, int64_t catalogJob = 0);
// A fetch-and-push request of database in group; keying unset when -1.
std::unique_ptr<WQMessageBase> FetchAndPush(const std::string& database, const std::string& group,
                                            int64_t keying);
std::unique_ptr<WQMessageBase> SendLogs(const std::string& database, const std::string& group);
// A collection request: legacy (reports, maintenance) or database.
std::unique_ptr<WQMessageBase> Collect(bool legacy, int64_t type);
std::unique_ptr<WQMessageBase> Browse(int64_t operation);

// Whether reply refuses its request in the reply's own form: error 22 "<tag>
// requests are not supported", or a failed logs status; why not in the failure
// text.
::testing::AssertionResult IsRefusal(const WQMessageBase& reply);

}  // namespace svctest
