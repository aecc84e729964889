// The one file copy of the library (CZuDirectory::Copy, FXFile::TXCopyFile):
// a regular file, no link followed at either end, written owner-only under a
// hidden ".part" name beside the target and published by FXFile::PublishFile.
// Private to the library; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace fxos {

// dirFd kNoFolder: names are paths (folder "" or ending in '/'); else names
// are plain names in the folder open as dirFd, which folder names in errors.
inline constexpr int kNoFolder = -1;

CZuError CopyRegularFile(const std::string& from, const std::string& to);
CZuError CopyRegularFileIn(const std::string& from, int dirFd, const std::string& folder,
                           const std::string& name);
// The one durable publication (FXFile::PublishFile and its forms): fsyncs
// temp (unless synced), renames it to target and fsyncs the folder.
CZuError Publish(int dirFd, const std::string& folder, const std::string& temp,
                 const std::string& target, bool synced);
// The one whole-file write (FXFile::WriteFileIntoPlace and its form).
CZuError WriteIntoPlace(int dirFd, const std::string& folder, const std::string& target,
                        const std::string& text, bool sync);
// The name in errors; a plain name (not empty, ".", ".." nor holding '/').
std::string At(int dirFd, const std::string& folder, const std::string& name);
bool IsPlainName(const std::string& name);
int OpenIn(int dirFd, const std::string& name, int flags, mode_t mode);
int UnlinkIn(int dirFd, const std::string& name);
// The hidden name a copy to the file named name is written under
// (".<name>.<pid>.part"), and whether a name is one (with its writer).
std::string CopyTempName(const std::string& name);
bool ParseCopyTempName(const std::string& name, int64_t& writerPid);
// The hidden name a whole file named name is written under (".<name>.part"),
// and whether a name is one (with the name it is written for).
std::string WriteTempName(const std::string& name);
bool ParseWriteTempName(const std::string& name, std::string& target);

}  // namespace fxos
