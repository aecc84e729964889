// auto_fileptr: owns one FILE* stream and closes it when replaced or
// destroyed. Not copyable; one owner at a time.
#pragma once

#include <cstdio>

class auto_fileptr {
 public:
  auto_fileptr() = default;
  explicit auto_fileptr(FILE* f) : f_(f) {}
  ~auto_fileptr() { reset(nullptr); }
  auto_fileptr(const auto_fileptr&) = delete;
  auto_fileptr& operator=(const auto_fileptr&) = delete;

  FILE* get() const { return f_; }
  // Closes the held stream, if any, then holds f.
  void reset(FILE* f) {
    if (f_ != nullptr && f_ != f) std::fclose(f_);
    f_ = f;
  }

 private:
  FILE* f_ = nullptr;
};
