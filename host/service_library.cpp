/*
 * Loads a service library with the dynamic loader and hands back the object its exported entry
 * function returns; on each failure service stays null.
 */
#include "service_library.h"

#include <dlfcn.h>

namespace lmhost {

CZuError LoadServiceLibrary(const std::string& path, IOnDemandSvcInterface*& service) {
  service = nullptr;
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "No service library configured");
  // RTLD_NOW resolves the library's functions here, so a missing one fails the load instead of a
  // later call; RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "Cannot load service library [%s]: %s", path.c_str(),
                                   dlerror());
  void* symbol = dlsym(library, "GetOnDemandSvcLibInstance");
  if (symbol == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "Service library [%s] has no entry: %s",
                                   path.c_str(), dlerror());
  auto entry = reinterpret_cast<GetOnDemandSvcLibInstanceFn>(symbol);
  service = entry();
  if (service == nullptr)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Service library [%s] gave no service object",
                                   path.c_str());
  return CZuError::Success();
}

}  // namespace lmhost
