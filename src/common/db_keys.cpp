/*
 * Implements the ordering and the text form of the database keys; db_id_t's text comes from
 * FormBackupSetAndDbName, so both give the same string.
 */
#include "common/db_keys.h"

#include <tuple>

namespace I2 {

std::string db_id_t::toString() const { return Utils::FormBackupSetAndDbName(first, second); }

bool operator<(const db_id_t& a, const db_id_t& b) {
  // A later field counts only when the earlier ones are equal: ("a", "z") sorts before ("b", "a").
  return std::tie(a.first, a.second) < std::tie(b.first, b.second);
}

bool DbIdentifier::operator<(const DbIdentifier& o) const {
  return std::tie(id2, id3, id4) < std::tie(o.id2, o.id3, o.id4);
}

namespace Utils {

std::string FormBackupSetAndDbName(const std::string& backupSet, const std::string& dbName) {
  std::string text;
  text.reserve(backupSet.size() + 1 + dbName.size());
  text.append(backupSet).append(":").append(dbName);
  return text;
}

}  // namespace Utils
}  // namespace I2
