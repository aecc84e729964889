// txsFilexferRequest: the fixed-size record the session layer's file transfer
// takes on the sending side and fills on the receiving side. Its layout is
// what the peer reads byte for byte: 3120 bytes, offsets fixed below.
// The constructor zeroes the whole record, padding included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct txsFilexferRequest {
  txsFilexferRequest() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

  char fileName[1024];  // the file sent (sender) or announced (receiver)
  char destPath[1024];  // destination directory on the receiving side; "" for none
  uint64_t value64a;
  int32_t option1;         // every sender sets 1
  int32_t option2;
  int32_t transferOption;  // 1: collected archives; 16: action logs, job-commit files
  char extra[1024];
  uint64_t value64b;
  uint64_t value64c;
  uint32_t value32;
};

static_assert(std::is_standard_layout_v<txsFilexferRequest>);
static_assert(std::is_trivially_copyable_v<txsFilexferRequest>);
static_assert(sizeof(txsFilexferRequest) == 3120);
static_assert(offsetof(txsFilexferRequest, fileName) == 0);
static_assert(offsetof(txsFilexferRequest, destPath) == 1024);
static_assert(offsetof(txsFilexferRequest, value64a) == 2048);
static_assert(offsetof(txsFilexferRequest, option1) == 2056);
static_assert(offsetof(txsFilexferRequest, option2) == 2060);
static_assert(offsetof(txsFilexferRequest, transferOption) == 2064);
static_assert(offsetof(txsFilexferRequest, extra) == 2068);
static_assert(offsetof(txsFilexferRequest, value64b) == 3096);
static_assert(offsetof(txsFilexferRequest, value64c) == 3104);
static_assert(offsetof(txsFilexferRequest, value32) == 3112);
