// CTxNetwork: one two-way session to a service on another (or this) machine,
// over TCP and TLS 1.3, each side proving its machine with the certificate
// the site's authority issued it.
//
// A session is either made by Connect (client side: it receives only what a
// call waits for; anything else is kept, in order, for the next receive) or
// handed out by CTxNetworkServer::AcquireSession (server side: a message goes
// to a thread waiting in ReceiveXMLMessage, else to the server's callback).
//
// Time limits are seconds of process clock time (runtime/clock.h); a limit
// of 0 or less means no limit. A limit that runs out sets timedOut and
// returns an error. A send that runs out, a malformed frame from the peer,
// and a failure in the middle of a file transfer end the session
// (IsConnectionGood turns false); a refused or cleanly failed transfer keeps
// it.
//
// Ownership: a client-side object belongs to its maker; a server-side one to
// the server (valid between AcquireSession and ReleaseSession). Received
// messages belong to the caller.
// File transfers: the limit applies to each step (the answer, every chunk,
// the final answer), so a transfer times out when nothing moves for that
// long, however large the file.
// Threads: sends and receives may run on different threads at once; one
// file transfer at a time per session; Connect and Disconnect not while
// other calls run. Locks (inside): a session's state lock is never held
// together with its TLS locks; of those, the write lock comes first.
//
// Keys: each process loads only the key of the machine it plays (a listener:
// the machine it serves as), checks that the key file is owner-only (a
// missing, unreadable or group/world-readable key, or a site without an
// authority, is an error naming the file or "lm-site upgrade"; lm-host then
// stops) and wipes the key's bytes once loaded; keys never reach a log. The
// revocation list is read again whenever its file changes, and a connecting
// process's TLS set-up is made again when its site, machine or credential
// files change. GetRemoteClientName reports the name the verified certificate
// gives.
//
// Frames are length-prefixed (a serialised message, a file-transfer record,
// file data, an answer, the close notice) and limited in size ([Network]
// MaxFrameBytes); a bad frame ends only its session. What a peer sends right
// behind its handshake is read at once. A message is not sent on a session
// whose peer has already closed it (the send fails, so the caller keeps it).
// A raw buffer (a request to or a reply from an agent library: a message type
// and its bytes) travels in a frame of its own and always waits in the
// session for a receive, never going to a callback; Attach_RemoteDLL connects
// to the service named by the library and announces the entry with an
// SQLWex::RemoteDllAttach message. A received file is written under a
// temporary name and published by FXFile::PublishFile; a broken transfer
// leaves nothing (a process killed mid-transfer leaves the hidden temporary,
// which the service's start-up removes once stale).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "foundation/zu_string.h"
#include "network/databuf.h"
#include "network/filexfer_request.h"
#include "network/remote_dll.h"
#include "runtime/clock.h"

class WQMessageBase;

class CTxNetwork {
 public:
  struct Impl;

  // Unconnected.
  CTxNetwork();
  // Used by the session server for its server-side sessions.
  explicit CTxNetwork(std::unique_ptr<Impl> impl);
  // A connected client session is disconnected (Disconnect).
  ~CTxNetwork();
  CTxNetwork(const CTxNetwork&) = delete;
  CTxNetwork& operator=(const CTxNetwork&) = delete;

  // Connects to the endpoint published for (targetClient, service) as this
  // process's machine, with that machine's key and certificate, and checks
  // that the listener's certificate names targetClient and that it serves
  // that service. Fails when already connected, when this machine's
  // credentials cannot be loaded, when no endpoint is published, or when
  // the listener is not targetClient's.
  CZuError Connect(const std::string& targetClient, const std::string& service, int timeoutSec);

  // Sends one message (its compact XML text). flags: 0.
  CZuError SendXMLMessage(WQMessageBase* message, int flags, int timeoutSec, bool& timedOut);
  // The next message from the peer, a new object of its class owned by the
  // caller. headerIn, headerOut and flags are not used (pass null, null, 0).
  CZuError ReceiveXMLMessage(void* headerIn, WQMessageBase*& message, void* headerOut, int flags,
                             int timeoutSec, bool& timedOut);

  // Sends the file record.fileName (a plain name) of localDirectory: the
  // record goes first; once the peer accepts, the bytes follow, and the call
  // returns when the peer has stored the file. A refusal is an error (22).
  CZuError PutFileRequest(const std::string& localDirectory, txsFilexferRequest& record,
                          int timeoutSec, bool& timedOut);
  // The peer's next transfer record (I2::Utils::ReceiveIndexUploadRequest).
  CZuError ReceiveFileRequest(txsFilexferRequest& record, int timeoutSec, bool& timedOut);
  // Answers the record last received. accept false refuses (success).
  // accept true receives the file into record.destPath (made when missing)
  // under a temporary name of its own (receptions of one name into one
  // folder at once each write their own) and publishes it as record.fileName
  // (FXFile::PublishFile: synced, renamed, folder synced); on any failure nothing is left behind. A file name that
  // is not plain, an empty destination or one with ".." components is
  // refused (error 22). clientName names the client the file is for (logs).
  CZuError PutFileResponse(bool accept, txsFilexferRequest& record, const std::string& clientName,
                           int timeoutSec, bool& timedOut);

  // Answers the peer's close notice; the session then ends.
  CZuError ReplyDisconnect(int timeoutSec, bool& timedOut);

  // Connected and not closed or aborted from this side.
  bool IsConnected() const;
  // Connected, and neither side has ended the session nor has it failed.
  bool IsConnectionGood();
  // Connected, not ended, and a message under 16 KiB sent now goes out
  // without waiting for the peer to read (one look at the socket).
  bool SendsWithoutWaiting();
  // Ends the session at once, without notice; a pool drops such a session.
  void AbortConnection();
  // Client side: sends the close notice, waits briefly for the answer and
  // closes (an error when the peer did not answer; the session is closed
  // either way). Server side: sends a close notice frame and ends the
  // session. Success when not connected.
  CZuError Disconnect();
  // Client side: Disconnect for a caller that counts on the answer (the
  // peer answers the notice only after every request sent before it): the
  // answer is waited for answerSecs of clock time, and never less real time
  // than a connection's set-up is given, however fast the clock runs. A
  // session not connected, or already ended, is an error (nothing answered).
  // stop, when given, is asked before the wait and after each second of
  // clock time in it: once it says so the session is closed unanswered
  // (ECANCELED).
  CZuError DisconnectAnswered(int answerSecs, const std::function<bool()>& stop = {});

  // Raw buffers to an agent library (raw_buffers.cpp). Attach_RemoteDLL
  // connects to the service named by the library on host and tells it the
  // entry (an SQLWex::RemoteDllAttach message); reserved: null. A buffer
  // travels with its message type. PeekDataFormat waits for the next buffer
  // without taking it (timedOut tells a time-out from a failure).
  // ReceiveXDRMessage takes it (header: null). Failures are also kept as
  // the session's last error (GetLastErrorCode, GetLastErrorGenericText).
  CZuError Attach_RemoteDLL(const std::string& host, const txsExecuteRemoteDllType& dll,
                            const char* reserved, int timeoutSec);
  CZuError SendXDRMessage(unsigned long messageType, const txsDatabuf_v2* buffer, int flags,
                          int timeoutSec);
  CZuError PeekDataFormat(int timeoutSec, bool& timedOut);
  CZuError ReceiveXDRMessage(unsigned long* messageType, txsDatabuf_v2* buffer, void* header,
                             int flags, int timeoutSec, bool& timedOut);
  // Ends the session at once, keeping status as the last error.
  void AbortConnection(const txsStatus& status, int timeoutSec);
  int GetLastErrorCode() const;
  std::string GetLastErrorGenericText() const;

  // "<local> -> <client>/<service> (<address>:<port>)" or similar, for logs.
  std::string GetConnectionStr() const;
  // The machine named by the peer's verified certificate (client side: the
  // machine connected to, which its certificate had to name).
  CZuError GetRemoteClientName(CZuString& name) const;

 private:
  // Disconnect with the answer awaited until answerDeadline, or until stop
  // (when given) says so.
  CZuError Close(runtime::TimePoint answerDeadline, const std::function<bool()>& stop = {});

  std::unique_ptr<Impl> impl_;
};

namespace I2::Utils {

// Reads the sender's file-transfer record (see CTxNetwork::ReceiveFileRequest).
CZuError ReceiveIndexUploadRequest(CTxNetwork* session, txsFilexferRequest& record,
                                   int timeoutSec);

}  // namespace I2::Utils
