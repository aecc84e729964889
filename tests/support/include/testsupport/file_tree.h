// FileTree: what a folder holds, for comparing a delivered or extracted
// copy with its source. Reads only; any thread. A folder that does not
// exist gives an empty tree.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// Every entry under dir by relative path: a file's size and hash, a link's
// "-> target", "" for a folder (its name ends in "/").
std::map<std::string, std::string> FileTree(const std::string& dir);

// FileTree with each entry's identity (inode, modification and
// status-change times, from lstat): a folder watched for anything that
// appears in it, changes or disappears, even with the same bytes.
std::map<std::string, std::string> WatchedTree(const std::string& dir);

}  // namespace testsupport
