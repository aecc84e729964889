/*
 * Splits a "<backup set>:<database>" key into its two parts, both of which must be non-empty; on
 * an error the outputs stay unchanged.
 */
#include "indexutils/db_identifier.h"

namespace I2::Utils {

CZuError DemangeleDBIdentifier(const std::string& identifier, std::string& first,
                               std::string& second) {
  const size_t colon = identifier.find(':');
  // The first colon divides, so "A:b:c" gives "A" and "b:c".
  if (colon == std::string::npos || colon == 0 || colon + 1 == identifier.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Invalid database key [%s]", identifier.c_str());
  first = identifier.substr(0, colon);
  second = identifier.substr(colon + 1);
  return CZuError::Success();
}

}  // namespace I2::Utils
