// Walks of the index cache for the analytics client: the folders directly in
// a folder, and the files, bytes and newest change time of a whole tree.
// Reads only; through the OS seam; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace I2::CacheTree {

// The names of the folders directly in dir, in the file system's order. A
// missing dir has none (success); any other failure is returned.
CZuError Subfolders(const std::string& dir, std::vector<std::string>& names);

struct Usage {
  uint64_t files = 0;
  uint64_t bytes = 0;
  int64_t newestChange = 0;  // latest modification time of a file, seconds
};

// Adds the regular files below dir (at any depth) to usage. Symbolic links
// are not followed. Stops with error 4 (EINTR) once *quit reads true.
CZuError AddTree(const std::string& dir, const std::atomic<bool>* quit, Usage& usage);

// The regular files below dir whose names match pattern, at any depth.
CZuError CountFiles(const std::string& dir, const std::string& pattern,
                    const std::atomic<bool>* quit, uint64_t& count);

}  // namespace I2::CacheTree
