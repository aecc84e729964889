// Archive files a test writes to the site's media from this process, as
// the archive manager does (the process's site must have a media folder
// and its index folders set up). Test helper: a failure is a test failure.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// An archive file named afileName of job jobId (hubgroup 1) holding every
// file under folder, in path order: its id.
uint32_t ArchiveFolder(const std::string& folder, uint64_t jobId, const std::string& afileName);

}  // namespace testsupport
