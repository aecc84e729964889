// Which machines may ask this log manager for what: the rebuild messages
// only from a machine the site lists as an index server of the database;
// a forced cleanup, a collection or a send-logs request only from this
// machine, the site's central server machine, or a machine on which the
// site runs an index server (one taking a database over asks another
// machine for it). Others are logged and refused: nothing is changed or
// sent. The sender is the name its session proved (ProcessReqParam).
//
// Threads: any pool thread; each call reads the site store (never on a
// session callback). Failures: a site store that cannot be read refuses.
#pragma once

#include <string>

#include "common/logging.h"
#include "service/process_req_param.h"

namespace I2 {

// The record's sender serves (dbGroup, dbName) for engineType (any engine
// type when negative); else logs the refusal and returns false.
bool FromIndexServerOf(Utils::DbgLogger& log, const ProcessReqParam& record,
                       const std::string& dbGroup, const std::string& dbName, int engineType);

// The record's sender may ask for this machine's cache data (cleanup,
// collections, send-logs); else logs the refusal and returns false.
bool FromSiteServer(Utils::DbgLogger& log, const ProcessReqParam& record);

}  // namespace I2
