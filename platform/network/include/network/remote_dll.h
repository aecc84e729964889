// Records of the exchange with an agent library on another machine: which
// library and entry a session attaches to, and the status an aborted
// exchange leaves. Plain values.
#pragma once

#include <cstdint>

// The library name from byte 0, the entry's name from byte 257; each a
// zero-terminated text. The rest is zero.
struct txsExecuteRemoteDllType {
  char libraryName[257];
  char functionName[257];
  uint32_t reserved[4];
};
static_assert(sizeof(txsExecuteRemoteDllType::libraryName) == 257, "the entry's name is at 257");

// Why an exchange was aborted: {state, the last error code, flags}.
struct txsStatus {
  int32_t state;
  int32_t code;
  int32_t flags;
};
