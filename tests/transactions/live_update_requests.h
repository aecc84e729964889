// Live updates as the tests build them. Pure functions; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "messages/message_classes.h"

namespace transactions_test {

// A live update (kind 1) of database db of backup set bs, not numbered.
std::unique_ptr<Indexing::IdxLiveUpdateReq> LiveUpdate(const std::string& bs,
                                                       const std::string& db);
// Gives req a browse request (field 6) listing paths.
void SetBrowsePaths(Indexing::IdxLiveUpdateReq& req, const std::vector<std::string>& paths);

}  // namespace transactions_test
