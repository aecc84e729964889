// A database folder's properties file ".dbInfo": one Indexing::DbProps in
// XML, written by the index server. Any thread.
#pragma once

#include <string>

#include "foundation/error.h"

class WQMessageBase;

namespace I2::Utils {

inline constexpr char DB_PROPS_FILE[] = ".dbInfo";

// Reads <databaseFolder>/.dbInfo into props (an Indexing::DbProps). Errno 2
// when the file is missing; error 22 when it is not one readable DbProps
// (props then unchanged); the file system's error otherwise. A symbolic
// link is not followed.
CZuError ReadDbPropsFromDisk(const std::string& databaseFolder, WQMessageBase& props);

}  // namespace I2::Utils
