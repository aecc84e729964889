// cp_summary_t: one index-database checkpoint summary of the archive-index
// job, filled by the index utilities and read when the job reports its
// checkpoints to the central server. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "messages/message_classes.h"

namespace I2 {

struct cp_summary_t {
  std::string first;
  std::string second;
  std::string third;
  int32_t value = 0;
  Indexing::CheckpointStatus status;
};

}  // namespace I2
