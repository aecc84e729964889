// File transfer over a session: the sender's PutFileRequest and the
// receiver's ReceiveFileRequest / PutFileResponse (see network/tx_network.h
// and frame.h for the frames). Every limit applies to one step: a transfer
// times out when nothing moves for that long.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/path.h"
#include "network/tx_network.h"
#include "runtime/ev_debug.h"
#include "tx_network_impl.h"

using netimpl::AnswerCode;
using netimpl::DeadlineFor;
using netimpl::Frame;
using netimpl::FrameType;
using netimpl::SessionCore;
using netimpl::Want;

namespace {

// Bytes per data frame: the frame fits under any peer's frame limit (which
// is at least 64 KiB), whatever this machine's own limit is.
constexpr size_t kChunkBytes = (size_t{64} << 10) - 64;
// Also the bound used for destPath in PutFileResponse.
constexpr size_t kTextField = sizeof(txsFilexferRequest::fileName);

// A name in one folder: not empty, no "/", not "." or "..", ended within
// its field.
bool IsPlainFileName(const char* field) {
  // A length equal to the field's size means that no terminator was found. Once this check has
  // passed, the field can be used as an ordinary C string.
  size_t len = strnlen(field, kTextField);
  if (len == 0 || len == kTextField) return false;
  std::string name(field, len);
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Compares whole components: "a/../b" and "a/.." are caught, "a..b" is not. A trailing "/" gives
// one last empty component, which does not match.
bool HasDotDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// One byte of code, then the reason as plain text without a terminator; CodeOf takes it apart
// again.
std::string AnswerBody(AnswerCode code, const std::string& reason) {
  std::string body(1, static_cast<char>(code));
  body += reason;
  return body;
}

// The deadline is made here, at the call, so each answer gets the full limit whatever earlier
// steps used.
CZuError SendAnswer(SessionCore& core, uint64_t id, AnswerCode code, const std::string& reason,
                    int timeoutSec, bool& timedOut) {
  return core.Send(netimpl::MakeTransferFrame(FrameType::kAnswer, id, AnswerBody(code, reason)),
                   DeadlineFor(timeoutSec), timedOut);
}

// The payload is the transfer id, the code byte and the reason, so it must be at least one byte
// longer than the id. The cast through uint8_t keeps a byte above 127 from turning negative.
AnswerCode CodeOf(const Frame& answer, std::string& reason) {
  reason = answer.payload.substr(netimpl::kTransferIdBytes + 1);
  return static_cast<AnswerCode>(static_cast<uint8_t>(answer.payload[netimpl::kTransferIdBytes]));
}

// Receptions of this process so far, numbering their temporary files: a
// transfer id is only unique within its session, and two sessions may
// receive one name into one folder at once (a peer's resend beside a fetch).
std::atomic<uint64_t> g_receptions{0};

// The temporary name a file is received under, beside its final place; no
// other reception of this process uses it.
std::string TempPathFor(const std::string& directory, const std::string& name) {
  // Cut to 180 bytes so that the dots, two numbers and suffix still fit in the usual 255-byte
  // limit for a file name. The third reception of "a.csv" in process 812 is written to
  // ".a.csv.812.3.part". The published name is not cut.
  std::string base = name.substr(0, 180);
  return CZuPath::Append(directory, "." + base + "." + std::to_string(getpid()) + "." +
                                        std::to_string(++g_receptions) + ".part")
      .str();
}

}  // namespace

// Runs in strict steps: the record, the peer's acceptance, the data frames, an end frame with the
// byte count, the peer's final answer. PutFileResponse is the other half, and each frame and
// answer carries the same transfer id. Errors found before the record goes out leave the session
// untouched, and a read error is told to the peer with an abort frame. A missing answer ends the
// session, since the two sides no longer agree on where the transfer stands.
CZuError CTxNetwork::PutFileRequest(const std::string& localDirectory,
                                    txsFilexferRequest& record, int timeoutSec, bool& timedOut) {
  timedOut = false;
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return netimpl::NotConnected(FX_HERE);
  if (!IsPlainFileName(record.fileName)) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a plain file name [%.*s]",
                                   static_cast<int>(kTextField), record.fileName);
  }
  const std::string name = record.fileName;
  const std::string path = CZuPath::Append(localDirectory, name).str();
  CZuFile file;
  // Opened before the record is sent, so a file that is missing or unreadable here does not start
  // a transfer at the peer.
  CZuError err = file.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (err.IsError()) return err.Push(FX_HERE, "Cannot open file to send [%s]", path.c_str());

  EvDebug log;
  const uint64_t id = core->NextTransferId();
  err = core->Send(netimpl::MakeTransferFrame(FrameType::kFileRecord, id,
                                              netimpl::EncodeRecord(record)),
                   DeadlineFor(timeoutSec), timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Send of transfer record for [%s]", name.c_str());

  Frame answer;
  err = core->Receive(Want{Want::kAnswer, id}, DeadlineFor(timeoutSec), answer, timedOut);
  if (err.IsError()) {
    // The peer may still accept after the limit and then wait for data that will not come, so the
    // session cannot be used further.
    core->End("file transfer broken: no answer to the record", true);
    return err.Push(FX_HERE, "No answer to the transfer of [%s]", name.c_str());
  }
  std::string reason;
  AnswerCode code = CodeOf(answer, reason);
  // No data has gone out yet and the peer expects none after a refusal, so the session is kept.
  if (code == AnswerCode::kRefused) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Peer refused file [%s]: %s", name.c_str(),
                                   reason.c_str());
  }
  if (code != AnswerCode::kAccepted) {
    core->End("file transfer broken: unexpected answer", true);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Unexpected answer %d to the record of [%s]",
                                   static_cast<int>(code), name.c_str());
  }

  // One buffer for every chunk, room for a frame's header before the bytes;
  // a small file needs no more than its size (and one byte to see its end).
  int64_t size = 0;
  size_t chunk = kChunkBytes;
  if (!file.Size(size).IsError() && size >= 0) {
    // A 10-byte file gets 11 bytes: one read returns 10, the next 0. An empty file gets 1, because
    // a read of 0 bytes would look like the end of any file. The size is only a hint: a file that
    // grows meanwhile is still read in such pieces until a read gives 0.
    chunk = std::min(chunk, static_cast<size_t>(size) + 1);
  }
  constexpr size_t kHead = netimpl::kFrameHeaderBytes + netimpl::kTransferIdBytes;
  std::unique_ptr<char[]> buffer(new char[kHead + chunk]);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    err = file.Read(buffer.get() + kHead, chunk, &got);
    if (err.IsError()) {
      std::string why = err.AsString(kErrorFormatMessages);
      // A flag of its own, so that the caller's timedOut does not report a time-out when the real
      // failure is the read.
      bool abortTimedOut = false;
      // The receiver leaves its loop on this frame and deletes what it has, which lets the session
      // go on. If the frame cannot be sent, the receiver would be left waiting, so the session is
      // ended.
      CZuError sent = core->Send(netimpl::MakeTransferFrame(FrameType::kFileAbort, id, why),
                                 DeadlineFor(timeoutSec), abortTimedOut);
      if (sent.IsError()) core->End("file transfer broken", true);
      return err.Push(FX_HERE, "Read of [%s] failed after %llu bytes", path.c_str(),
                      static_cast<unsigned long long>(total));
    }
    if (got == 0) break;
    std::string header;
    // The length given covers the transfer id and the data, not the header itself.
    netimpl::AppendFrameHeader(header, FrameType::kFileData, netimpl::kTransferIdBytes + got);
    netimpl::AppendU64(header, id);
    // Put into the space left before the data, so the whole frame goes out in one Send without
    // copying the file's bytes.
    std::memcpy(buffer.get(), header.data(), kHead);
    err = core->Send(buffer.get(), kHead + got, DeadlineFor(timeoutSec), timedOut);
    if (err.IsError()) return err.Push(FX_HERE, "Send of [%s] broke off", name.c_str());
    total += got;
    // A receiver that cannot store the file says so at once.
    if (core->TryTake(Want{Want::kAnswer, id}, answer)) {
      // The code is not looked at: the receiver says kStored only after the end frame, so an
      // answer in the middle of the data means failure and only its reason is of use.
      CodeOf(answer, reason);
      bool abortTimedOut = false;
      // Needed even though the receiver has failed: it goes on reading and dropping data until an
      // end or abort frame arrives.
      CZuError sent = core->Send(
          netimpl::MakeTransferFrame(FrameType::kFileAbort, id, "receiver failed"),
          DeadlineFor(timeoutSec), abortTimedOut);
      if (sent.IsError()) core->End("file transfer broken", true);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Peer could not store [%s]: %s",
                                     name.c_str(), reason.c_str());
    }
  }
  std::string count;
  // The receiver compares this with the bytes it counted and does not publish the file when they
  // differ.
  netimpl::AppendU64(count, total);
  err = core->Send(netimpl::MakeTransferFrame(FrameType::kFileEnd, id, count),
                   DeadlineFor(timeoutSec), timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Send of [%s] broke off at its end", name.c_str());
  // Also picks up a failure answer that arrived after the loop's last look for one.
  err = core->Receive(Want{Want::kAnswer, id}, DeadlineFor(timeoutSec), answer, timedOut);
  if (err.IsError()) {
    core->End("file transfer broken: no final answer", true);
    return err.Push(FX_HERE, "No answer after sending [%s]", name.c_str());
  }
  code = CodeOf(answer, reason);
  if (code != AnswerCode::kStored) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Peer could not store [%s]: %s", name.c_str(),
                                   reason.c_str());
  }
  log.DebugLvl("", 5, "Sent file [%s] (%llu bytes) on [%s]", path.c_str(),
               static_cast<unsigned long long>(total), core->Label().c_str());
  return CZuError::Success();
}

// Takes the next record and keeps its transfer id in the session, where PutFileResponse finds it.
// The two must be called in that order, and a further record taken in between replaces the id.
CZuError CTxNetwork::ReceiveFileRequest(txsFilexferRequest& record, int timeoutSec,
                                        bool& timedOut) {
  timedOut = false;
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return netimpl::NotConnected(FX_HERE);
  Frame frame;
  CZuError err = core->Receive(Want{Want::kRecord}, DeadlineFor(timeoutSec), frame, timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "No transfer record");
  const uint64_t id = netimpl::TransferIdOf(frame);
  const char* body = frame.payload.data() + netimpl::kTransferIdBytes;
  // A text that does not end within its field is refused, not cut short.
  bool terminated = netimpl::RecordTextsTerminated(body);
  // Decoded before the refusal, so record is overwritten even when this call returns an error; its
  // contents count only on success.
  netimpl::DecodeRecord(body, record);
  if (!terminated) {
    err = SendAnswer(*core, id, AnswerCode::kRefused, "record texts not terminated", timeoutSec,
                     timedOut);
    if (err.IsError()) return err.Push(FX_HERE);
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22,
                                   "Refused a transfer record whose texts are not terminated");
  }
  // Set only for a record that passed the text check; one refused above has had its answer
  // already.
  core->SetIncomingTransfer(id);
  return CZuError::Success();
}

// Settles first whether to refuse, and why, then opens the temporary file, and only then accepts,
// so the sender starts sending when there is somewhere to write. After that it reads until an end
// or abort frame, publishes the file and answers kStored or kFailed. A storing error does not stop
// the reading, because the data frames already on their way must be taken off the session before
// it can serve anything else.
CZuError CTxNetwork::PutFileResponse(bool accept, txsFilexferRequest& record,
                                     const std::string& clientName, int timeoutSec,
                                     bool& timedOut) {
  timedOut = false;
  std::shared_ptr<SessionCore> core = impl_->Core();
  if (!core) return netimpl::NotConnected(FX_HERE);
  const uint64_t id = core->IncomingTransfer();
  // 0 stands for no record waiting.
  if (id == 0) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No transfer record to answer");
  }
  // Cleared before anything can fail, so a record is answered at most once; a second call ends in
  // the error above.
  core->SetIncomingTransfer(0);

  // Empty means accept. From here on this text is the decision, whatever accept says.
  std::string refusal;
  if (!accept) {
    refusal = "refused by the receiver";
  } else if (!IsPlainFileName(record.fileName)) {
    refusal = "not a plain file name";
  } else if (strnlen(record.destPath, kTextField) == 0) {
    refusal = "no destination directory";
  } else if (strnlen(record.destPath, kTextField) == kTextField ||
             HasDotDotComponent(record.destPath)) {
    refusal = "destination directory not allowed";
  }
  // Bounded by the field's size, because a record just found to have an unterminated text still
  // passes through here to be named in the log.
  const std::string name(record.fileName, strnlen(record.fileName, kTextField));
  const std::string directory(record.destPath, strnlen(record.destPath, kTextField));
  EvDebug log;
  CZuError err;
  CZuFile out;
  std::string temp;
  if (refusal.empty()) {
    err = FXFolder::CreateDurably(directory);
    if (!err.IsError()) {
      temp = TempPathFor(directory, name);
      // O_EXCL makes an existing file of that name an error instead of overwriting it.
      err = out.Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    // A folder or file that cannot be made becomes a refusal, so the sender learns the reason
    // before it sends any data.
    if (err.IsError()) refusal = err.AsString(kErrorFormatMessages);
  }
  if (!refusal.empty()) {
    CZuError sent = SendAnswer(*core, id, AnswerCode::kRefused, refusal, timeoutSec, timedOut);
    if (sent.IsError()) return sent.Push(FX_HERE, "Refusal of [%s] not sent", name.c_str());
    // A refusal the caller asked for is a success; the other refusals are returned as errors
    // below.
    if (!accept) return CZuError::Success();
    log.DebugLvl("", -1, "Refused file [%s] into [%s] for client [%s]: %s", name.c_str(),
                 directory.c_str(), clientName.c_str(), refusal.c_str());
    // err is set only when making the folder or file failed; a refused name or destination leaves
    // it empty and gets error 22 instead.
    if (err.IsError()) return err.Push(FX_HERE, "Cannot receive [%s]", name.c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Refused file [%s] into [%s]: %s", name.c_str(),
                                   directory.c_str(), refusal.c_str());
  }

  // From here on the temporary file goes away on every path but success.
  struct TempGuard {
    // References to out and temp, which are declared earlier and so outlive the guard. The file is
    // closed first, then deleted by its path.
    CZuFile& file;
    const std::string& path;
    bool keep = false;
    ~TempGuard() {
      if (keep) return;
      if (file.IsValid()) static_cast<void>(file.Close());
      static_cast<void>(CZuFile::Delete(path, true));
    }
  } guard{out, temp};

  err = SendAnswer(*core, id, AnswerCode::kAccepted, "", timeoutSec, timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Acceptance of [%s] not sent", name.c_str());

  CZuError failed;  // the first failure to store; the stream is still read to its end
  bool failureAnswered = false;
  uint64_t received = 0;
  uint64_t announced = 0;
  for (;;) {
    Frame frame;
    // The limit starts anew for each frame, so a large file may take far longer than timeoutSec as
    // long as data keeps coming.
    err = core->Receive(Want{Want::kIncoming, id}, DeadlineFor(timeoutSec), frame, timedOut);
    if (err.IsError()) {
      core->End("file transfer broken", true);
      log.DebugLvl("", -1, "Transfer of [%s] into [%s] broke off after %llu bytes: %s",
                   name.c_str(), directory.c_str(), static_cast<unsigned long long>(received),
                   err.AsString(kErrorFormatMessages).c_str());
      return err.Push(FX_HERE, "Transfer of [%s] broke off", name.c_str());
    }
    if (frame.type == FrameType::kFileAbort) {
      // After a failed write the sender's abort is only its reaction to the kFailed answer, so the
      // storing error is the one to return.
      if (failed.IsError()) return failed.Push(FX_HERE);
      std::string why = netimpl::TransferBodyOf(frame);
      log.DebugLvl("", -1, "Sender gave up on [%s]: %s", name.c_str(), why.c_str());
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Sender gave up on [%s]: %s", name.c_str(),
                                     why.c_str());
    }
    if (frame.type == FrameType::kFileEnd) {
      announced = netimpl::ReadU64(frame.payload.data() + netimpl::kTransferIdBytes);
      break;
    }
    size_t bytes = frame.payload.size() - netimpl::kTransferIdBytes;
    // Counted before the check for an earlier failure, so dropped bytes are included in the total.
    received += bytes;
    if (failed.IsError()) continue;
    err = out.Write(frame.payload.data() + netimpl::kTransferIdBytes, bytes, nullptr);
    if (err.IsError()) {
      // Said at once, so that the sender stops; what is still on its way
      // is read and dropped.
      failed = err.Push(FX_HERE, "Cannot write [%s]", temp.c_str());
      // Keeps a second kFailed from following the end frame. A sender that reached its end before
      // seeing this answer takes it as the final one.
      failureAnswered = true;
      err = SendAnswer(*core, id, AnswerCode::kFailed, failed.AsString(kErrorFormatMessages),
                       timeoutSec, timedOut);
      // The storing error is returned rather than the failed send, since it is the cause.
      if (err.IsError()) return failed;
    }
  }
  const std::string finalPath = CZuPath::Append(directory, name).str();
  // If 100000 bytes are announced and only 65472 came, the file is not published; a surplus is
  // rejected in the same way.
  if (!failed.IsError() && announced != received) {
    failed = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Short file [%s]: %llu of %llu bytes",
                                     name.c_str(), static_cast<unsigned long long>(received),
                                     static_cast<unsigned long long>(announced));
  }
  // The close comes before publishing and its error counts as a failure to store. Each step runs
  // only while failed is still empty.
  if (!failed.IsError()) failed = out.Close();
  if (!failed.IsError()) failed = FXFile::PublishFile(temp, finalPath);
  if (failed.IsError()) {
    log.DebugLvl("", -1, "Could not store [%s] in [%s] for client [%s]: %s", name.c_str(),
                 directory.c_str(), clientName.c_str(),
                 failed.AsString(kErrorFormatMessages).c_str());
    if (!failureAnswered) {
      err = SendAnswer(*core, id, AnswerCode::kFailed, failed.AsString(kErrorFormatMessages),
                       timeoutSec, timedOut);
    }
    return failed.Push(FX_HERE);
  }
  // Set before the answer is sent: the file is in its final place by now, and a lost answer does
  // not undo that. The sender may then report an error for a file that was stored.
  guard.keep = true;
  log.DebugLvl("", 5, "Received file [%s] (%llu bytes) for client [%s]", finalPath.c_str(),
               static_cast<unsigned long long>(received), clientName.c_str());
  err = SendAnswer(*core, id, AnswerCode::kStored, "", timeoutSec, timedOut);
  if (err.IsError()) return err.Push(FX_HERE, "Stored [%s] but could not say so", name.c_str());
  return CZuError::Success();
}

namespace I2::Utils {

// The time-out flag is not passed on, so the caller sees a time-out only as an error like the
// others.
CZuError ReceiveIndexUploadRequest(CTxNetwork* session, txsFilexferRequest& record,
                                   int timeoutSec) {
  if (session == nullptr) return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "No session");
  bool timedOut = false;
  CZuError err = session->ReceiveFileRequest(record, timeoutSec, timedOut);
  if (err.IsError()) return err.Push(FX_HERE);
  return err;
}

}  // namespace I2::Utils
