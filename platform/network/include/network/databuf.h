// txsDatabuf_v2: a raw byte buffer handed to a session server's raw-buffer
// callback. A plain value; the callee owns the object it is given and frees
// it with CTxNetworkServer::CleanXdrBuffer.
#pragma once

#include <cstdint>
#include <vector>

struct txsDatabuf_v2 {
  std::vector<uint8_t> bytes;
};
