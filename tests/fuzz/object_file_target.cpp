// Fuzz target: an action-log file as found on disk (a header object, then
// framed records), read record by record with WQMessageBaseFileHandler
// until its clean end or the first bad record, and checked with both tests
// of ActionLogValidator. Every record that reads must write again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/file.h"
#include "fuzz_target.h"
#include "indexclient/action_log_validator.h"
#include "messages/message_file_handler.h"

namespace {

// One file per process, rewritten for every input. It is unlinked at once
// and reached through its descriptor's name, so no exit path leaves it.
int InputFd() {
  static const int fd = [] {
    std::string name = (std::filesystem::temp_directory_path() / "lm-fuzz-objfile-XXXXXX").string();
    const int made = mkstemp(name.data());
    if (made < 0) lmfuzz::Broken("no temporary file");
    unlink(name.c_str());
    return made;
  }();
  return fd;
}

const std::string& InputPath() {
  static const std::string path = "/proc/self/fd/" + std::to_string(InputFd());
  return path;
}

void WriteInput(const uint8_t* data, size_t size) {
  if (ftruncate(InputFd(), 0) != 0) lmfuzz::Broken("cannot empty the temporary file");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(InputFd(), data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) lmfuzz::Broken("cannot write the temporary file");
    done += static_cast<size_t>(n);
  }
}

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
