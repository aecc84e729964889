// LogInfo_t, the record of one finished action log, is the index client's
// (indexclient/log_info.h); the log manager's code reaches it from here.
#pragma once

#include "indexclient/log_info.h"
