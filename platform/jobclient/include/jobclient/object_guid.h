// Name-based GUIDs of index items (RFC 4122 version 5 form: SHA-1 of a
// fixed namespace and the arguments, text "xxxxxxxx-xxxx-5xxx-yxxx-
// xxxxxxxxxxxx" in lower case). The same arguments always give the same
// GUID; any thread, no state. Both return 0 and set guid; they do not fail.
#pragma once

#include <cstdint>
#include <string>

// The object GUID of an item path: path, an object kind and the path's
// separator character.
int GetObjectGuid(const std::string& path, int kind, char separator, std::string& guid);

// The version GUID of an item path: also its backup set, two times (seconds
// of calendar time) and three words, so it changes with each time.
int GetVersionGuid(const std::string& path, const std::string& backupSet, int64_t firstTime,
                   int64_t secondTime, int64_t wordA, int64_t wordB, int kind, char separator,
                   std::string& guid, int64_t wordC);
