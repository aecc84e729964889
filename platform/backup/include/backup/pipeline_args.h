// The argument records of the archive library's data pipeline: what
// setupPipeline takes and gives, and the archive-file creation arguments.
// Plain values; any thread; they own only their strings.
#pragma once

#include <cstdint>
#include <string>

// setupPipeline's arguments, fields in their order, with the constructor's
// values. The pipeline checks jobId and jobToken against the job manager;
// the other words are recorded as given.
struct SetupPipelineArgs_t {
  SetupPipelineArgs_t() = default;
  int32_t kind = 0;             // 1
  uint64_t typeWord = 0;        // 2
  uint64_t appId = 0;           // 3
  uint64_t field4 = 0;          // 4
  int32_t installationId = 0;   // 5
  uint64_t jobId = 0;           // 6
  std::string jobToken;         // 7
  uint64_t field8 = 0;          // 8-11
  uint64_t field9 = 0;
  uint64_t field10 = 0;
  uint64_t field11 = 0;
  unsigned char field12[8];     // 12: not set by the constructor
  std::string hubvanerHost;     // 13: the central server's host name
  uint64_t backupType = 0;      // 14
  uint64_t streamCount = 0;     // 15
  uint64_t field16 = 0;         // 16
  uint64_t mode = 0;            // 17
  uint64_t field18 = 1;         // 18
  uint64_t field19 = 0;         // 19, 20
  uint64_t field20 = 0;
  bool field21 = false;         // 21
};

// setupPipeline's answer: the reservation the pipeline took.
struct SetupPipelineRet_t {
  uint32_t resourceConsumerId = 0;
};

// Archive-file creation arguments: a name and eleven words, all 0.
// CreateArchiveForBackup reads words[1] (the backup level), words[6] (the
// application id) and words[8] (the application type); the others are
// recorded nowhere.
struct CreateArgs_t {
  CreateArgs_t() = default;
  std::string name;
  uint64_t words[11] = {};
};

// The archive-file creation result: the new archive file's id, then the
// number and copy id of the archive group it was placed in.
struct CreateRet_t {
  CreateRet_t() = default;
  uint64_t afileId = 0;
  uint32_t groupNumber = 0;
  uint64_t copyId = 0;
};
