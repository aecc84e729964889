// I2::Utils::PipelineUtils: sets up a data pipeline of the archive library
// (TXArchive::setupPipeline) from a PipelineInitArgs and tears it down.
// SetupPipeline makes the archive object and hands it to the caller in the
// response; the caller owns it until DestroyPipeline, which it must call on
// every path after a successful set-up. Any thread; no locks; failures are
// logged and returned as CZuError.
//
// A stream count of 0 is sent as 1; the reset skip and the client token are
// set only when asked (useClientToken). lm_common links lm_backup for it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

class TXArchive;

namespace I2::Utils {

struct PipelineInitArgs {
  PipelineInitArgs() = default;
  uint32_t value1 = 0;  // installation id
  uint32_t value2 = 0;  // application id
  uint32_t jobId = 0;
  std::string text1;    // job token
  uint32_t value3 = 0;  // type word
  uint32_t value4 = 0;  // backup type
  std::string text2;    // not used by the set-up
  bool useClientToken = false;  // skip the stream reset and take clientToken's stream
  int32_t clientToken = 0;
  uint32_t streamCount = 0;  // 0 is sent as 1
};

struct PipelineInitResp {
  PipelineInitResp() = default;
  int32_t status = 0;
  TXArchive* archive = nullptr;  // the holder's until DestroyPipeline
};

class PipelineUtils {
 public:
  // Success with the archive object in resp, or error -1 "Failed to setup
  // pipeline for job id [...]" with resp left as it was.
  static CZuError SetupPipeline(const PipelineInitArgs& args, PipelineInitResp& resp);
  // Closes and deletes resp's archive object when there is one; success.
  static CZuError DestroyPipeline(PipelineInitResp& resp);
  // The central management server's host name; "" when the site names none.
  static std::string GetHubvanerHostName();
};

}  // namespace I2::Utils
