// Loading a service library and taking its service object.
//
// The library stays loaded for the rest of the process: the service object
// is never deleted and its threads may run until the process ends.
#pragma once

#include <string>

#include "foundation/error.h"
#include "ondemand/ondemand_svc.h"

namespace lmhost {

// dlopen()s path, finds GetOnDemandSvcLibInstance and calls it. Error 2 with
// the loader's text when the library or the export is missing, error 22
// when the export hands out no object.
CZuError LoadServiceLibrary(const std::string& path, IOnDemandSvcInterface*& service);

}  // namespace lmhost
