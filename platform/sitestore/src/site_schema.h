// The tables of site.db and their creation.
#pragma once

#include <sqlite3.h>

#include "foundation/error.h"

// Creates the tables when the database has none yet (in one transaction, so
// processes opening a new site at once create them once). Fails for a
// database of a newer schema than this library knows.
CZuError ApplySiteSchema(sqlite3* db);
