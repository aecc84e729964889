// The tables of site.db and their creation.
#pragma once

#include <sqlite3.h>

#include "foundation/error.h"

// Brings the database to the current schema in one transaction: a new
// database gets every table, an older one the steps it lacks (so processes
// opening a site at once upgrade it once). Fails for a database of a newer
// schema than this library knows.
CZuError ApplySiteSchema(sqlite3* db);
