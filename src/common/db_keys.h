// Keys that name an index database: db_id_t (backup set and database name),
// its text form, and DbIdentifier (the identity of an action log's database).
// Plain values: copy freely; no locking of their own.
#pragma once

#include <cstdint>
#include <string>

namespace I2 {

// One index database: the backup set (its database group) and the name.
struct db_id_t {
  db_id_t(const std::string& first, const std::string& second) : first(first), second(second) {}

  // first, ":" and second, without escaping.
  std::string toString() const;

  std::string first;   // backup set name
  std::string second;  // database name
};

// Orders by first, then second, byte-wise.
bool operator<(const db_id_t& a, const db_id_t& b);

// The identity strings of an action log's database. Only id2..id4 take part
// in the ordering, so identifiers that differ in id1, id5, id6 or kind are one
// map key.
struct DbIdentifier {
  DbIdentifier() = default;
  DbIdentifier(const std::string& id1, const std::string& id2, const std::string& id3,
               const std::string& id4)
      : id1(id1), id2(id2), id3(id3), id4(id4) {}

  bool operator<(const DbIdentifier& o) const;

  int32_t kind = 0;  // path type, set by the path parser
  std::string id1;
  std::string id2;
  std::string id3;
  std::string id4;
  std::string id5;
  std::string id6;
};

namespace Utils {

// backupSet, ":" and dbName: the same text as db_id_t::toString.
std::string FormBackupSetAndDbName(const std::string& backupSet, const std::string& dbName);

}  // namespace Utils
}  // namespace I2
