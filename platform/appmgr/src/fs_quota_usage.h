// The stored procedure behind App::FSQuotaUsage: records the size a
// file-system backup set's index has reached and tells whether it is over
// the backup set's quota. Called by App_ExecuteSP on its caller's thread;
// no state of its own. Results as App_ExecuteSP's.
//
// A request without a backup set or with a negative size is refused. The
// quota is a byte limit or "media": the room the file system holding the
// site's media/ folder leaves to an unprivileged writer, read with
// FXOs::Statvfs at each call.
#pragma once

#include <string>

namespace appmgr {

// Reads the request (field 4 the size in bytes, field 7 the backup set),
// records the size with the site store and writes an
// App::GenericEntityResponse whose error code is 2 when the size is over
// the quota, else 0. 22 for a request that does not read, names no backup
// set or reports a negative size.
int ReportFSQuotaUsage(const std::string& requestText, std::string& responseText);

}  // namespace appmgr
