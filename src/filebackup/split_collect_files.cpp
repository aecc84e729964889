// BackupFilesInLogManager::SplitCollectFiles: each collect file of the job
// dealt into split files by the scan library (the job backs none of them up).
#include "filebackup/split_collect_files.h"

#include <algorithm>

#include "filebackup/backup_files_job.h"
#include "filebackup/job_log.h"
#include "foundation/file.h"
#include "foundation/path.h"

namespace I2 {

// The one virtual of the class not defined inline, so under the Itanium C++ ABI its vtable is
// emitted in this translation unit.
CDBLogsScanSplitOptions::~CDBLogsScanSplitOptions() = default;

CZuError BackupFilesInLogManager::SplitCollectFiles(int splitCount, long long jobId) {
  // Grows by one entry per record, and index stays the position of the newest entry: the third
  // splitter gets three inputs and index 2.
  std::vector<COutputResources> inputs;
  int index = 0;
  for (const DbLogsBkpCollectFileInfo& record : m_collectFileInfoList) {
    auto collectFile = std::make_shared<CUnixFlatCollectFile>(jobId, record.collectFile, "r");
    std::string text;
    CZuError err = CZuFile::ReadWholeFile(record.collectFile, text);
    if (err.IsError()) return err.Push(FX_HERE);
    // Counts line ends, so two lines that both end in a newline give 2, but 1 when the last lacks
    // it. The whole file is held in memory for this.
    collectFile->setProcessedItemsCount(
        static_cast<unsigned long long>(std::count(text.begin(), text.end(), '\n')));
    CDBLogsScanSplitOptions options;
    options.SetCollectFileSplitCount(splitCount);
    COutputResources input;
    input.index = index;
    input.consumers[1] = collectFile;
    inputs.push_back(input);
    CUnixFileNameFactory names(1, CZuPath::GetParent(record.collectFile));
    CUnixSplitCollectFiles splitter(&options, &names, inputs, index);
    err = splitter.Split();
    // The first failure ends the loop; split files made for earlier records are left in place.
    if (err.IsError()) return err.Push(FX_HERE);
    FB_LOG(0, JobId(), "Created [%d] collect files", splitter.SplitFilesMade());
    ++index;
  }
  return CZuError::Success();
}

}  // namespace I2
