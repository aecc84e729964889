// TXJobClient: one job's client of the job manager (site.db through the
// site store). A client reports for one job only after it registered with
// that job's id and token (see its subclasses); every reporting call of an
// unregistered client is refused. A refused call returns false and changes
// nothing at the job manager.
//
// A client carries an event part (EvEvent): arguments collected with
// operator<< go with the next pending cause or event raised on it; that part
// belongs to the one thread that runs the job.
//
// Threads: any thread; mu_ guards the registration. Lock order: a client's
// mu_ is taken before the site store's connection lock and never with another
// client's. Failures are logged and returned as false; nothing throws.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "runtime/ev_event.h"

class WQMessageBase;

class TXJobClient : public EvEvent {
 public:
  TXJobClient() = default;
  virtual ~TXJobClient() = default;
  TXJobClient(const TXJobClient&) = delete;
  TXJobClient& operator=(const TXJobClient&) = delete;

  // True when the job manager knows jobId, the job has not ended and token
  // is its token: what a registration checks, without registering or
  // recording anything. A failed read is false.
  static bool TokenIsProven(long long jobId, const char* token);
  // ended = the job has ended at the job manager: it records the job done
  // on every machine the job reserved. A job it holds no state of has not
  // ended; a failed read is an error (ended stays false).
  static CZuError ReadJobEnded(long long jobId, bool& ended);

  // The registered job's id; 0 before a successful registration.
  long long GetJobID() const;
  // True while registered and the job is not finished by this client.
  bool IsRegistered() const;

  // Raises pending cause code on the registered job with its text parameters
  // and message type; the flag and the last two values are recorded as given.
  bool setPendingCause(unsigned int code, const std::vector<std::string>& textParams, bool flag,
                       int messageType, int reserved1 = 0, int reserved2 = 0);
  // Raises code as a pending cause with the arguments collected on the
  // event part, then as a critical event with them (the arguments start
  // over). The first flag and values are recorded as given. False when the
  // pending cause was refused.
  bool setPendingCauseAndCriticalEvent(unsigned int code, int detail, bool flag, int messageType,
                                       bool flag2, int value1, int value2, int value3, int value4);

  // A request of the job manager's own XML form. For a JobManager::VMInfoReq
  // naming the registered job (field 1) it returns non-zero and sets
  // *response to a new JobManager::VMInfoResp, which the caller owns: the
  // job's virtual machines as the job manager holds them, in order. 0 (and
  // *response untouched) for any other request, another job, an
  // unregistered client or a failed read.
  // Virtual so that a test can stand in for the job manager.
  virtual int processXmlReq(WQMessageBase& request, WQMessageBase** response);

  // Stores a job-details XML (JobManager::BkpJobDetailsXml, one line) with
  // the registered job, recorded in its journal as "xml-blob" with the
  // value. True = stored.
  bool setXmlBlob(std::string xml, int value);

 protected:
  // Registers this client for jobId when the job manager knows the job, it
  // is not finished and token is its token; records "register" with detail
  // and " pid=N", the registering process (as the job manager knows a
  // phase's process). Refused when already registered.
  bool Register(long long jobId, const char* token, const std::string& detail);
  // Records kind/detail against the registered job; false when unregistered
  // or the job manager refused.
  bool Report(const std::string& kind, const std::string& detail);
  // The client finished its job: it reports nothing more.
  void MarkFinished();

 private:
  mutable std::mutex mu_;  // guards jobId_, finished_
  long long jobId_ = 0;
  bool finished_ = false;
};
