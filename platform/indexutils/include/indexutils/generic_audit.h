// An audit record for the central management server: an operation by a
// user, told in lines, each a message id with text parameters. Plain values
// with one owner; a record is handed whole to
// HubvaneCallHelper::GenericAuditTrail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace I2::Utils {

// Type code of a text parameter.
inline constexpr int32_t kAuditParamText = 11;

struct genericAuditMsg {
  int32_t messageId = 0;
  int32_t paramCount = 0;
  std::vector<std::string> paramValues;  // paramCount entries
  std::vector<int32_t> paramTypes;       // paramCount entries
};

struct genericAudit {
  int32_t opCode = 0;
  int32_t userId = 0;
  std::vector<std::shared_ptr<genericAuditMsg>> messages;
};

}  // namespace I2::Utils
