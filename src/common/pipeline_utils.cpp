/*
 * Translates the caller's arguments into the archive library's set-up structure, runs the set-up
 * and passes the resulting archive object to the caller as a raw pointer. DestroyPipeline takes
 * that same response back, closes the pipeline and frees the object. The host name sent with the
 * set-up is looked up anew on each call.
 */
#include "common/pipeline_utils.h"

#include <memory>

#include "appmgr/data_mover.h"
#include "appmgr/focus.h"
#include "backup/archive.h"
#include "backup/pipeline_args.h"
#include "common/logging.h"
#include "runtime/ev_event.h"

namespace I2::Utils {

namespace {

constexpr int32_t kPipelineKind = 1;
constexpr uint64_t kPipelineMode = 2;

}  // namespace

CZuError PipelineUtils::SetupPipeline(const PipelineInitArgs& args, PipelineInitResp& resp) {
  DbgLogger logger;
  SetupPipelineArgs_t setup;
  setup.kind = kPipelineKind;
  setup.installationId = static_cast<int32_t>(args.value1);
  setup.appId = args.value2;
  setup.jobId = args.jobId;
  setup.jobToken = args.text1;
  setup.typeWord = args.value3;
  setup.streamCount = args.streamCount != 0 ? args.streamCount : 1;
  setup.mode = kPipelineMode;
  setup.hubvanerHost = GetHubvanerHostName();
  setup.backupType = args.value4;

  const std::string clientName = TXPI_Focus::getFocusClientName(false);
  // The unique_ptr frees the archive object on the failure return; ownership passes to resp only
  // by the release after a successful set-up.
  auto archive = std::make_unique<TXArchive>(nullptr, true, clientName.c_str());
  if (args.useClientToken) {
    archive->setSkipResetStream(true);
    archive->setClientToken(args.clientToken);
  }
  if (archive->setupPipeline(&setup, "", nullptr) != 0) {
    LM_LOG_JOB(logger, -1, args.jobId, "Failed to setup pipeline.");
    return FXErrorUtil::ErrorErrNo(FX_HERE, -1, "Failed to setup pipeline for job id [%d]",
                                   static_cast<int>(args.jobId));
  }
  archive->setOptions(1);
  resp.archive = archive.release();
  return CZuError::Success();
}

CZuError PipelineUtils::DestroyPipeline(PipelineInitResp& resp) {
  if (resp.archive != nullptr) {
    (void)resp.archive->closePipeline(nullptr, nullptr);
    delete resp.archive;
    // Clearing the pointer makes a second DestroyPipeline on the same response do nothing instead
    // of deleting twice.
    resp.archive = nullptr;
  }
  return CZuError::Success();
}

std::string PipelineUtils::GetHubvanerHostName() {
  EvEvent logger;
  TXPI_DataMover dataMover(&logger);
  const char* name = dataMover.getHubvanerHostName();
  // The text is copied into a string while dataMover still exists, and a null name becomes an
  // empty string.
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace I2::Utils
