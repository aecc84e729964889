// PushLogFileCallBack: what the index logging client calls for every action
// log it has finished: the stream description of the log (with its index
// database) and the log's full path. The client calls it on the thread that
// gave it the command or the push request; the callee decides what happens
// to the file. Not owned by the client; it must outlive the client's use.
#pragma once

#include <string>

#include "foundation/error.h"

namespace Indexing {
class StreamInfo;
}

namespace I2 {

class PushLogFileCallBack {
 public:
  virtual CZuError HandleLogFile(Indexing::StreamInfo& info, const std::string& path) = 0;

 protected:
  ~PushLogFileCallBack() = default;
};

}  // namespace I2
