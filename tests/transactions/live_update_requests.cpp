/*
 * Builds live-update messages for the tests by setting tagged fields directly: LiveUpdate makes
 * the request, and SetBrowsePaths attaches a browse request to an existing one.
 */
#include "live_update_requests.h"

#include "transactions/live_update_fields.h"

namespace transactions_test {

std::unique_ptr<Indexing::IdxLiveUpdateReq> LiveUpdate(const std::string& bs,
                                                       const std::string& db) {
  auto req = std::make_unique<Indexing::IdxLiveUpdateReq>();
  req->setint64(1, 1, 1, Indexing::IdxLiveUpdateReq::kTag, 0x5cafa3);
  req->setstring(4, 4, bs, Indexing::IdxLiveUpdateReq::kTag, 0xe8cdc9);
  I2::tx::SetDbName(*req, db);
  return req;
}

// Built from the inside out: each path gets its own BrowsePath, their list goes into the
// BrowseRequest, and that into req, even when paths is empty.
void SetBrowsePaths(Indexing::IdxLiveUpdateReq& req, const std::vector<std::string>& paths) {
  databrowse::BrowseRequest browse;
  std::vector<WQMessageBase> list;
  for (const std::string& p : paths) {
    databrowse::BrowsePath path;
    path.setstring(1, 1, p, databrowse::BrowsePath::kTag, 0x346425);
    list.push_back(path);
  }
  browse.setlistobject(4, 4, &list, databrowse::BrowseRequest::kTag, 0x5820ee);
  req.setObjectAccessor(browse, 6, 9, Indexing::IdxLiveUpdateReq::kTag, 0xd057f);
}

}  // namespace transactions_test
