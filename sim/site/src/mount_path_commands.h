// lm-site mount-path DIR --app-id A --mover CLIENT --path DIR [--path-id N]
// [--status N]: a storage mount path of an application at the archive
// manager, owned by the storage server CLIENT (whose client id must be set).
// lm-site client-id DIR CLIENT ID: the client id of a machine. Run on the
// program's one thread; error 22 for a bad command line.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

CZuError AddMountPath(const Words& words);
CZuError SetClientId(const Words& words);

}  // namespace lmsite
