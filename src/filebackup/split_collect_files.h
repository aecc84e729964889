// CDBLogsScanSplitOptions: the split options of the job's collect files: the
// scan library's options with a split count of their own (1 when made).
#pragma once

#include <cstdint>

#include "agentscan/split_collect_files.h"

namespace I2 {

class CDBLogsScanSplitOptions : public CPostProcessingOptions {
 public:
  ~CDBLogsScanSplitOptions() override;
  int GetCollectFileSplitCount() const override { return splitCount_; }
  void SetCollectFileSplitCount(int count) override { splitCount_ = count; }

 private:
  int32_t splitCount_ = 1;
};

}  // namespace I2
