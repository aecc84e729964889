// The text that names one index database between log managers and index
// servers: "<backup set>:<database>" (the form of FormBackupSetAndDbName).
// Pure function; safe from any thread.
#pragma once

#include <string>

#include "foundation/error.h"

namespace I2::Utils {

// Splits identifier at its first colon into the backup set (first) and the
// database name (second). Error 22, outputs untouched, when there is no
// colon or either part is empty.
CZuError DemangeleDBIdentifier(const std::string& identifier, std::string& first,
                               std::string& second);

}  // namespace I2::Utils
