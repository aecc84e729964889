// Where archive files and restored items go, and the checks that keep names
// inside them. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/confined_path.h"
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
// Opens a file of the index cache as an item must be, into fd, the
// descriptor to read: path strictly under cacheRoot (plain components), the
// root opened through a link if it is one, every folder below it reached
// without a link (one component at a time, O_NOFOLLOW), path itself a
// regular file owned by this process's user or by the root's owner. Error
// 22 (or the open's errno, ELOOP for a link) naming the path.
CZuError OpenCacheItem(const std::string& cacheRoot, const std::string& path,
                       FXConfinedPath::Fd& fd);
// The same for a file of a sweep path (CheckSweptItem), every folder from
// "/" down reached without a link. When given, gone says whether the error
// is that path or a folder below root is not there (ENOENT below the root).
CZuError OpenSweptItem(const std::string& root, const std::string& path, FXConfinedPath::Fd& fd,
                       bool* gone = nullptr);

}  // namespace backupmedia
