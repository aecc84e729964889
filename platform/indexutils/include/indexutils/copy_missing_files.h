// Copying into a folder what it lacks of another. Goes through the OS seam;
// any thread, no locks. Failures: the OS error (ErrorErrNo with the errno)
// of the first step that failed, with the path; what was copied before it
// stays.
#pragma once

#include <string>

#include "foundation/error.h"

namespace I2::Utils {

// Copies each regular file of source (and, when recursive, of its folders)
// that destination lacks, at the same relative place. A file destination
// already has is never replaced; a copy is owner-only, written under a
// hidden temporary name and published by FXFile::PublishFile (synced,
// renamed, its folder synced); missing folders are
// made owner-only. Symbolic links are never followed, in either tree (a
// link in source is skipped, a link in destination's way is an error), and
// neither are other special files; hidden temporaries (".*.part",
// ".*.tmp") are not copied. Error 22 when source or destination is not a
// real folder.
[[nodiscard]] CZuError CopyMissingFiles(const std::string& source, const std::string& destination,
                                        bool recursive);

}  // namespace I2::Utils
