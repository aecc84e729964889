// The resolve of a browse (databrowse::ResolveBrowseReq) as an index server
// answers it, and the view its answer names. One layout for the browse
// client, the simulated index server and the tests' scripted servers.
// Ownership: results are the caller's. Threads: no state; any thread.
// Failures: none (a request without a browse gives an answer without one).
#pragma once

#include <memory>
#include <string>

class WQMessageBase;

namespace I2 {

// The answer to resolve: the browse request it carries, with view as its
// advanced options' field 2 when view is not empty; with withForm false,
// an answer that gives no form of the request.
std::unique_ptr<WQMessageBase> ResolveAnswer(WQMessageBase& resolve, const std::string& view,
                                             bool withForm = true);

// The view a form of a browse request names (advanced options field 2);
// "" when it names none.
std::string ViewOf(WQMessageBase& form);

}  // namespace I2
