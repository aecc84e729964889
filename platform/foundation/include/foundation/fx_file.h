// FXFile and FXFolder: existence tests and file removal through the OS seam
// (foundation/os.h). Safe from any thread. Failures are ErrorWin32 results
// whose GetErrNo is the errno (2, code 0x80070002, for a missing file).
//
// Folders made by FXFolder::CreateDurably: the media folder, the index cache
// root and its live-logs root, a database's live-logs folder and each
// transaction folder, an index cache component folder, merged stream folders
// and index folders copied into place, the folders made for an item restored
// in place, the held-commit and pending-playback record folders, a
// transfer's destination, an authority machine folder, the items-file
// folder. A folder restored whole and the sweep's metadata folders are
// flushed by the syncfs that flushes their files; scratch folders (the
// cache's "Temp", a checkpoint's file-list folder) are not synced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/auto_fileptr.h"
#include "foundation/error.h"

class FXFile {
 public:
  // True when the path names something that is not a directory.
  static bool DoesFileExist(const std::string& path);
  // Removes a file (not a directory).
  static CZuError RemoveFile(const std::string& path);
  // Copies the regular file from to to (flags: none defined, pass 0). No
  // link is followed at either end: the copy is written under the hidden
  // name ".<name of to>.<pid of the writer>.part" beside to (owner-only)
  // and published by PublishFile, replacing what was there. Nothing of a
  // failed copy stays; a writer killed in the middle leaves the temporary.
  static CZuError TXCopyFile(const std::string& from, const std::string& to, int flags);
  // Whether name is of the form a copy is written under, and its writer.
  static bool IsCopyTempName(const std::string& name, int64_t& writerPid);
  // Durable publication of a file written under the temporary name temp
  // (closed, in path's folder): fsyncs temp, renames it to path (replacing
  // it) and fsyncs the folder, in this order, so that once it succeeds a
  // crash leaves the whole new file under path. The one way a file a later
  // step relies on is put in place. temp may be a folder whose files are
  // already durable (it is then synced as a folder). On failure temp is left
  // to the caller.
  static CZuError PublishFile(const std::string& temp, const std::string& path);
  // PublishFile for a temp the caller has already fsynced (closed, in
  // path's folder): renames it to path and fsyncs the folder.
  static CZuError PutSyncedInPlace(const std::string& temp, const std::string& path);
  // PublishFile within the folder open as dirFd: temp and name are plain
  // names there (no link followed, whatever its path names by now), and the
  // folder synced is dirFd's; folder names it in errors.
  static CZuError PublishFileAt(int dirFd, const std::string& folder, const std::string& temp,
                                const std::string& name);
  // Writes text as the whole file path: under the hidden name ".<name>.part"
  // beside it (owner-only, no link followed), published by PublishFile, so
  // that readers see the old file or the new one. Nothing of a failed write
  // stays; GetErrNo gives the failed step's errno. sync false renames
  // without any flush, leaving it to the caller's later
  // FXFolder::SyncFileSystem, for many small files that become durable
  // together.
  static CZuError WriteFileIntoPlace(const std::string& path, const std::string& text,
                                     bool sync = true);
  // Whether name is of the form such a write is made under, and the name of
  // the file written (a copy's temporary has this form too: the caller
  // tells them apart by the names it expects).
  static bool IsWriteTempName(const std::string& name, std::string& target);
  // WriteFileIntoPlace of the plain name in the folder open as dirFd
  // (folder names it in errors), published by PublishFileAt.
  static CZuError WriteFileIntoPlaceAt(int dirFd, const std::string& folder,
                                       const std::string& name, const std::string& text,
                                       bool sync = true);
  // Renames a file, replacing the target (flags: the callers' form, 9).
  static CZuError TXMoveFileEx(const std::string& from, const std::string& to, int flags);
  // The size of a file (a link's own size: never followed).
  static CZuError TXGetFileSize(const std::string& path, uint64_t& size);
  // Removes a folder with everything in it; links are removed, never
  // followed (flags: the callers' form, 0x71).
  static CZuError RemoveFolder(const std::string& path, int flags);
  // Opens a stream for reading (mode "r"; other modes are error 22) into
  // holder. A link at the last component is not followed (ELOOP) and
  // opening a FIFO does not block.
  static CZuError txfopen(auto_fileptr& holder, const std::string& path, const char* mode);
};

class FXFolder {
 public:
  // 1 when the path names a directory, else 0.
  static int DoesFolderExist(const std::string& path);
  // Flushes the file system that holds the folder path (no link followed).
  static CZuError SyncFileSystem(const std::string& path);
  // Makes the folder path and any missing folder above it (each with mode);
  // the parent of every folder it makes is fsynced right after the mkdir, so
  // that files PublishFile then puts in path outlive a crash with it. A
  // folder already there is taken as it is (not synced again).
  static CZuError CreateDurably(const std::string& path, mode_t mode = 0750);
  // Removes the empty folder path and fsyncs its parent, so that the removal
  // outlives a crash. A folder that still holds an entry is ENOTEMPTY and
  // stays; a failed parent sync leaves the folder removed but not durably.
  static CZuError RemoveDurably(const std::string& path);
};
