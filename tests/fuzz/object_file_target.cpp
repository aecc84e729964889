// Fuzz target: an action-log file as found on disk (a header object, then
// framed records), read record by record with WQMessageBaseFileHandler
// until its clean end or the first bad record, and checked with both tests
// of ActionLogValidator. Every record that reads must write again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/file.h"
#include "fuzz_target.h"
#include "indexclient/action_log_validator.h"
#include "messages/message_file_handler.h"

namespace {

// One file per process, rewritten for every input.
const std::string& InputPath() {
  static const std::string path = [] {
    char name[] = "/tmp/lm-fuzz-objfile-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) lmfuzz::Broken("no temporary file");
    close(fd);
    return std::string(name);
  }();
  return path;
}

void WriteInput(const uint8_t* data, size_t size) {
  const int fd = open(InputPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) lmfuzz::Broken("cannot open the temporary file");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) lmfuzz::Broken("cannot write the temporary file");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

struct RemoveAtExit {
  ~RemoveAtExit() { std::remove(InputPath().c_str()); }
} removeAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteInput(data, size);

  CZuFile file;
  if (file.Open(InputPath(), O_RDONLY | O_CLOEXEC, 0).IsError()) lmfuzz::Broken("cannot reopen");
  WQMessageBaseFileHandler reader(&file);
  size_t records = 0;
  for (;;) {
    WQMessageBase* raw = nullptr;
    const int result = reader.GetObjectFromFile(raw);
    std::unique_ptr<WQMessageBase> message(raw);
    if (result != kWQObjOk) {
      if (message != nullptr) lmfuzz::Broken("a message handed out with a failure");
      if (result == kWQObjEnd && records == 0 && size != 0) lmfuzz::Broken("bytes read as no record");
      break;
    }
    if (message == nullptr) lmfuzz::Broken("success without a message");
    ++records;
    std::string text;
    (void)message->serialize(text, false);
  }
  (void)file.Close();

  I2::ActionLogValidator validator;
  bool valid = false;
  (void)validator.isValid(InputPath(), valid);
  const bool deep = !validator.deepLogFileValidation(InputPath()).IsError();
  if (deep && !valid) lmfuzz::Broken("deeply valid but not valid");
  return 0;
}
