// CTxNetworkServer: the listening side of sessions. Start listens on
// 127.0.0.1 (a port of the system's choice), publishes the endpoint
// (network/endpoints.h), and runs two I/O threads that accept, handshake
// and read every session, and run the callbacks.
// Every message that arrives on a session while no thread waits for it in
// ReceiveXMLMessage is handed to the callback, one at a time (never two at
// once, across all sessions), in the order they were read:
// callback(kXmlMessage, server, handle, message). The callback
// runs on the I/O thread that read the message when no other callback is
// running, else after the running ones; while it runs, the other I/O
// thread reads every session on, the callback's own included. The
// callee owns the message (CleanXmlBuffer frees it). One exception: after
// this side sent a request on a session, the next answer (a class whose
// name ends in "Resp" or "Ack") stays with the session for its next
// ReceiveXMLMessage even when no thread waits yet.
//
// Sessions are named by handles. AcquireSession gives the session and
// counts a hold; ReleaseSession drops it. A session is closed only when it
// has ended (peer gone, close answered, failed, or server stopped) and no
// hold or queued callback remains.
//
// Threads: every member is safe from any thread, except that Stop (and the
// destructor) must not run in the callback. Every acquired session
// must be released before the server is destroyed.
// Lock order: the server's session-table lock, then a session's state lock;
// the callback-queue lock, a session's read lock and the kick lock are each
// taken alone.
//
// The two I/O threads wait on the established sessions with epoll,
// edge-triggered. The listener hands out stateless tickets, so a connecting
// process that resumes a session it kept with this machine skips the
// signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/error.h"
#include "network/databuf.h"

class CTxNetwork;
class WQMessageBase;

class CTxNetworkServer {
 public:
  // Callback kinds.
  static constexpr int kXmlMessage = 3;

  typedef std::function<void(int kind, CTxNetworkServer* server, int64_t handle,
                             WQMessageBase* message)>
      MessageCallback;

  explicit CTxNetworkServer(MessageCallback callback);
  // Stops the server.
  ~CTxNetworkServer();
  CTxNetworkServer(const CTxNetworkServer&) = delete;
  CTxNetworkServer& operator=(const CTxNetworkServer&) = delete;

  // Listens and publishes (clientName, serviceName). Fails when already
  // started, when no site key is set, or when the endpoint cannot be written.
  CZuError Start(const std::string& clientName, const std::string& serviceName);
  // Withdraws the endpoint, ends every session, drops queued callbacks and
  // joins the threads. Sessions still held stay valid until released.
  void Stop();
  // The listening port; 0 when not started.
  int Port() const;

  CZuError AcquireSession(int64_t handle, CTxNetwork** session);
  CZuError ReleaseSession(int64_t handle);

  // Free what the callback was handed; the pointer is set to null.
  void CleanXmlBuffer(WQMessageBase*& message);
  void CleanXdrBuffer(uint64_t messageId, txsDatabuf_v2*& buffer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
