// DBTransactionHandler: the audit trail of erase transactions.
#include <algorithm>
#include <cstddef>
#include <memory>

#include "indexutils/hubvane_call_helper.h"
#include "transactions/db_transaction_handler.h"
#include "transactions/live_update_fields.h"

namespace I2 {

namespace {

constexpr int32_t kEraseOpCode = 0x54000257;
constexpr int32_t kClientLine = 0x55000655;
constexpr int32_t kEmptyLine = 0x0E000128;
constexpr int32_t kPathLine = 0x0E000129;
// Paths past the hundredth are left out without a line saying so; 250 paths give 102 messages, the
// client line, the empty line and 100 path lines.
constexpr size_t kMaxAuditedPaths = 100;

}  // namespace

std::shared_ptr<Utils::genericAuditMsg> BuildGenericsMsg(int32_t messageId, int32_t count,
                                                         const std::vector<std::string>& params) {
  auto message = std::make_shared<Utils::genericAuditMsg>();
  message->messageId = messageId;
  // The count is clamped to what params holds, so the copy below cannot run past its end: a count
  // of 2 with one text gives one parameter, and a negative count gives none.
  const size_t used = count > 0 ? std::min(static_cast<size_t>(count), params.size()) : 0;
  message->paramCount = static_cast<int32_t>(used);
  message->paramValues.assign(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(used));
  message->paramTypes.assign(used, Utils::kAuditParamText);
  return message;
}

int64_t DBTransactionHandler::GetUserId(WQMessageBase& browseRequest) {
  return tx::BrowseUserId(browseRequest);
}

void DBTransactionHandler::StartEraseAudit(Indexing::IdxLiveUpdateReq& req) {
  // Kind 0 is also what UpdateKind answers for a message of another type, so it does not prove
  // that a browse request is there; the null check below is still needed.
  if (tx::UpdateKind(req) != 0 || !services_.sendAudit) return;
  WQMessageBase* browse = tx::EraseRequest(req);
  if (browse == nullptr) return;
  const std::vector<std::string> paths = tx::BrowsePaths(*browse);
  if (paths.empty()) return;
  auto audit = std::make_unique<Utils::genericAudit>();
  audit->opCode = kEraseOpCode;
  // The cast loses nothing, as BrowseUserId has already cut the id to 32 bits.
  audit->userId = static_cast<int32_t>(GetUserId(*browse));
  audit->messages.push_back(BuildGenericsMsg(kClientLine, 2, {services_.clientName, dbId_.first}));
  audit->messages.push_back(BuildGenericsMsg(kEmptyLine, 0, {}));
  for (size_t i = 0; i < paths.size() && i < kMaxAuditedPaths; ++i)
    audit->messages.push_back(BuildGenericsMsg(kPathLine, 1, {paths[i]}));
  services_.sendAudit(std::move(audit));
}

// Takes ownership of audit, which must come from new and must not be used by the caller
// afterwards. The call's result is dropped, so a failed audit goes unreported here.
void* DBTransactionHandler::ErasePathAuditTrail(void* audit) {
  std::unique_ptr<Utils::genericAudit> owned(static_cast<Utils::genericAudit*>(audit));
  Utils::HubvaneCallHelper helper;
  (void)helper.GenericAuditTrail(owned.get());
  return nullptr;
}

}  // namespace I2
