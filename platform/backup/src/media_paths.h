// Where archive files and restored items go, and the checks that keep names
// inside them. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace backupmedia {

// <site>/media, created owner-only when missing (FXFolder::CreateDurably).
CZuError MediaDir(std::string& dir);
// <media>/<afileId>.tar: an archive file is named by its id only.
std::string ArchiveFilePath(const std::string& mediaDir, uint64_t afileId);
// The hidden temporary an archive file is written under until it closes:
// ".<afileId>.tar.<writer pid>.part".
std::string ArchiveTempPath(const std::string& mediaDir, uint64_t afileId);
// True when name (a plain file name) is of the form ArchiveTempPath gives,
// with its archive file's id and its writer's pid.
bool ParseArchiveTempName(const std::string& name, uint64_t& afileId, int64_t& writerPid);
// This machine's index cache root.
CZuError CacheRoot(std::string& root);
// A relative path of plain components: not empty, no leading '/', no empty,
// "." or ".." component.
bool IsSafeRelativePath(const std::string& path);
// When path lies strictly under root (lexically, both without trailing '/'),
// relative is the rest and the result true.
bool RelativeTo(const std::string& root, const std::string& path, std::string& relative);
// A file of the index cache as an item must be: path strictly under
// cacheRoot (plain components), every folder below the root a real folder
// (no symbolic link) and path itself a regular file; the root may be
// reached through a link. Error 22 (or the stat's errno) naming the path.
CZuError CheckCacheItem(const std::string& cacheRoot, const std::string& path);

}  // namespace backupmedia
