// The commands of lm-site for the machines' credentials, done by the site's
// certificate authority (authority/site_authority.h):
//
//   rekey-machine DIR CLIENT [--days N]   a new key and certificate; the
//                 old certificate is revoked (restart the machine's processes)
//   revoke-machine DIR CLIENT             the machine's certificate is
//                 refused from the next handshake on
//   upgrade DIR   a site made before certificates: makes the authority,
//                 issues every machine its key and certificate and removes
//                 the old [Network] SiteKey
//
// --days: the certificate's validity in days from now (default 825); 0 or
// less makes one that has already expired, for tests.
// Run on the program's one thread.
#pragma once

#include "command_args.h"
#include "foundation/error.h"

namespace lmsite {

// The value of --days, or the default.
CZuError ValidityDays(const CommandArgs& args, int& days);

CZuError RekeyMachine(const Words& words);
CZuError RevokeMachine(const Words& words);
CZuError UpgradeSite(const Words& words);

}  // namespace lmsite
