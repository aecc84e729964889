// MDProcess: whether a process with a given id runs on this machine. A
// process that has ended (also one not yet reaped by its parent) does not
// run; one whose main thread ended runs until its last thread has ended
// (a killed process holds its files and locks until then); ids of 0 or
// less, and above the system's limit, name none. Reads the process table at
// each call; any thread.
#pragma once

#include <cstdint>

class MDProcess {
 public:
  explicit MDProcess(int64_t processId) : processId_(processId) {}

  bool isAlive() const;

 private:
  int64_t processId_;
};
