// Browse responses the service sends: a failure with one error entry, an
// acceptance with its transaction id, and the request's context echoed in
// them. Pure functions on messages the caller holds; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class WQMessageBase;

namespace I2 {

// BrowseResponse status of an accepted request and of a failed one.
inline constexpr int64_t kBrowseAccepted = 5;
inline constexpr int64_t kBrowseFailed = 3;

// A BrowseResponse with status 3 and one error entry.
std::unique_ptr<WQMessageBase> FailedBrowseResponse(int64_t code, const std::string& text);
// A BrowseResponse with status 5 and the transaction id.
std::unique_ptr<WQMessageBase> AcceptedBrowseResponse(int64_t transactionId);
// Copies the browse request's context text and its entity's text into reply.
void EchoBrowseContext(WQMessageBase& request, WQMessageBase& reply);
// The operation of a browse request is an erase (7, 13 or 18).
bool IsEraseOperation(const WQMessageBase& request);

}  // namespace I2
