// SendMessageToReplicaAndKeepAlive: one request to the SQL agent library on
// another machine over session, then the reply awaited in slices of 600 s of
// clock time while the peer is still working, up to waitMinutes (0: no
// limit). Attaches first when the session is not connected. True when the
// reply arrived (the session is then disconnected); false after a log line,
// with the session aborted where it was used. The buffers stay the
// caller's. The session must not be used by another thread meanwhile.
//
// Request and reply travel as raw buffers (a message type and its bytes) in
// frames of their own, never reaching a callback.
#pragma once

#include <string>

#include "network/databuf.h"

class CTxNetwork;

bool SendMessageToReplicaAndKeepAlive(int unused, const std::string& hostName, CTxNetwork* session,
                                      txsDatabuf_v2* request, txsDatabuf_v2* reply,
                                      unsigned long requestType, unsigned long replyType,
                                      unsigned int waitMinutes);
