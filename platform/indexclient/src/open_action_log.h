// OpenActionLog: one action log being written: a hidden temporary file in
// its stream component's folder that starts with the log's header, grows by
// one record per command, and is placed as the component's next log when
// finished. One owner; no locks of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component_logs.h"
#include "foundation/error.h"
#include "foundation/file.h"
#include "messages/message_classes.h"
#include "messages/message_file_handler.h"

namespace I2 {

class OpenActionLog {
 public:
  // A log of the stream described by info, whose database must name its
  // component (name, second and third identifier), in componentDir, the
  // component's existing folder (see ComponentDir).
  static CZuError Create(const Indexing::StreamInfo& info, const std::string& componentDir,
                         std::unique_ptr<OpenActionLog>& log);
  // The folder of the component of info's database, made when missing.
  static CZuError ComponentDir(const Indexing::StreamInfo& info, std::string& dir);
  // Removes the temporary file of a log that was not finished.
  ~OpenActionLog();
  OpenActionLog(const OpenActionLog&) = delete;
  OpenActionLog& operator=(const OpenActionLog&) = delete;

  // True when db names this log's component.
  bool IsFor(const WQMessageBase& db) const;
  CZuError Append(Indexing::IdxCommand& command);
  // The file's size so far.
  uint64_t Bytes() const { return bytes_; }
  // Flushes and closes the file and places it as its component's next log,
  // listing afileIds with its stream. On failure the log is lost (its
  // temporary file removed).
  CZuError Finish(std::string& path, const std::vector<uint32_t>& afileIds);

  // The stream description with the log's database.
  Indexing::StreamInfo& Info() { return info_; }

 private:
  OpenActionLog() = default;

  Indexing::StreamInfo info_;
  std::string dbName_;
  ComponentLogs::Place place_;
  std::string tempPath_;
  CZuFile file_;
  WQMessageBaseFileHandler records_{&file_};
  uint64_t bytes_ = 0;
};

}  // namespace I2
