/*
 * Routes the frames of one session between the TLS channel, the threads that wait and the server's
 * callback. PullFrames turns channel bytes into frames without mu_. RouteLocked then files them
 * under mu_, and FindLocked takes them out for Receive and TryTake. In client mode a caller does
 * the reading itself through ClientReadRound, with readerBusy_ keeping it to one thread at a time;
 * in server mode PumpFromReactor does it. Once ended_ is set nothing here clears it, but frames
 * already queued can still be taken.
 */
#include "session_core.h"

#include <errno.h>

#include <utility>

#include "runtime/ev_debug.h"

namespace netimpl {

// The size check comes first because the subtraction would wrap for a name shorter than the tail,
// and compare throws on a start past the end. For "QueryResp", 9 - 4 = 5, and the four characters
// from 5 equal "Resp". Case matters.
bool IsAnswerClass(const std::string& className) {
  auto endsWith = [&className](const std::string& tail) {
    return className.size() >= tail.size() &&
           className.compare(className.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith("Resp") || endsWith("Ack");
}

// Call it before the request goes out, so that a fast answer already finds the count raised.
// Client mode needs no count, since RouteLocked puts its messages into the inbox regardless.
void SessionCore::ExpectAnswer() {
  std::lock_guard<std::mutex> guard(mu_);
  if (mode_ == Mode::kServer && answersExpected_ < kMaxExpectedAnswers) ++answersExpected_;
}

namespace {

// Server mode: reading pauses above the high-water mark of unread transfer
// bytes and resumes below the low-water mark.
constexpr size_t kHighWater = size_t{4} << 20;
// The gap between the marks avoids constant switching: an inbox that paused at 5 MiB resumes once
// takers have brought it to 1 MiB, not as soon as it is back under 4 MiB.
constexpr size_t kLowWater = size_t{1} << 20;
// Bytes one read round takes before it lets others run.
constexpr size_t kRoundBytes = size_t{1} << 20;

bool IsIncomingKind(FrameType type) {
  return type == FrameType::kFileData || type == FrameType::kFileEnd ||
         type == FrameType::kFileAbort;
}

}  // namespace

SessionCore::SessionCore(Mode mode, std::unique_ptr<TlsChannel> channel, size_t maxFrameBytes,
                         std::string label)
    : mode_(mode),
      maxFrameBytes_(maxFrameBytes),
      label_(std::move(label)),
      channel_(std::move(channel)),
      reader_(maxFrameBytes) {}

SessionCore::~SessionCore() = default;

CZuError SessionCore::Send(const std::string& frame, runtime::TimePoint deadline,
                           bool& timedOut) {
  return Send(frame.data(), frame.size(), deadline, timedOut);
}

// A deadline that passes ends the session too, because any error from the channel's Write leads to
// End. Waiters are woken by it with the error text as the reason.
CZuError SessionCore::Send(const char* frame, size_t len, runtime::TimePoint deadline,
                           bool& timedOut) {
  CZuError err = channel_->Write(frame, len, deadline, timedOut);
  if (err.IsError()) End(err.AsString(kErrorFormatMessages), true);
  return err;
}

// Scans from the oldest frame and stops at the first match, with mu_ held. Stale frames met on the
// way are erased even when nothing matches, so a search that returns false may still have freed
// bytes and made a resume due. With want kAnswer for id 7, an answer of id 5 is dropped while a
// message in front of it stays.
bool SessionCore::FindLocked(const Want& want, Frame* out) {
  for (auto it = inbox_.begin(); it != inbox_.end();) {
    FrameType type = it->type;
    bool match = false;
    bool stale = false;
    switch (want.kind) {
      case Want::kMessage:
        match = type == FrameType::kMessage;
        break;
      case Want::kHello:
        match = type == FrameType::kHello;
        break;
      case Want::kClose:
        match = type == FrameType::kClose;
        break;
      case Want::kRaw:
        match = type == FrameType::kRawBuffer;
        break;
      case Want::kRecord:
        match = type == FrameType::kFileRecord;
        stale = IsIncomingKind(type);
        break;
      case Want::kAnswer:
        if (type == FrameType::kAnswer) {
          match = TransferIdOf(*it) == want.id;
          stale = !match;
        }
        break;
      case Want::kIncoming:
        if (IsIncomingKind(type)) {
          match = TransferIdOf(*it) == want.id;
          stale = !match;
        }
        break;
    }
    if (!match && !stale) {
      ++it;
      continue;
    }
    TakenLocked(*it);
    if (match) {
      if (out != nullptr) *out = std::move(*it);
      inbox_.erase(it);
      return true;
    }
    it = inbox_.erase(it);
  }
  return false;
}

// Must run for each frame that leaves the inbox, before its payload is moved away, or the byte
// count drifts. The check for a positive messagesQueued_ is needed in client mode, where
// RouteLocked does not raise that counter.
void SessionCore::TakenLocked(const Frame& frame) {
  inboxBytes_ -= frame.payload.size();
  if (frame.type == FrameType::kMessage && messagesQueued_ > 0) --messagesQueued_;
  if (paused_ && inboxBytes_ <= kLowWater) {
    paused_ = false;
    resumeDue_ = true;
  }
}

// The flag is cleared and the hook copied under mu_, so one due resume is run by one thread, and
// the hook may itself call methods that take mu_.
void SessionCore::RunDueResume() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!resumeDue_) return;
    resumeDue_ = false;
    hook = resume_;
  }
  if (hook) hook();
}

// Called with mu_ held; forCallback may be null in client mode, as only the server branch uses it.
// With two waiters and one queued message the next message is queued (2 > 1), and the one after
// goes to the callback (2 > 2 fails) unless it is an expected answer. A close frame ends the
// session yet is still queued, so a receive for kClose can return it.
void SessionCore::RouteLocked(Frame&& frame, std::vector<std::string>* forCallback) {
  if (frame.type == FrameType::kMessage && mode_ == Mode::kServer) {
    // A message goes to a thread waiting for one. An answer also stays here
    // when this side sent a request and its thread is not waiting yet: it
    // belongs to that thread, not to the callback.
    bool waiter = messageWaiters_ > messagesQueued_;
    bool expected = answersExpected_ > 0 && IsAnswerClass(RootElementName(frame.payload));
    if (!waiter && !expected) {
      forCallback->push_back(std::move(frame.payload));
      return;
    }
    if (expected) --answersExpected_;
    ++messagesQueued_;
  }
  if (frame.type == FrameType::kClose && !ended_) {
    ended_ = true;
    endReason_ = "closed by peer";
  }
  inboxBytes_ += frame.payload.size();
  inbox_.push_back(std::move(frame));
}

// For the holder of the reader role, without mu_, since raw_ and reader_ have no lock of their
// own. A false return may still come with frames that arrived ahead of the end, so callers route
// them before they mark the session ended.
bool SessionCore::PullFrames(std::vector<Frame>& frames, size_t maxBytes,
                             TlsChannel::Until until, std::string& endReason, bool& more) {
  more = false;
  raw_.clear();
  std::string why;
  TlsChannel::Io io = channel_->Read(raw_, maxBytes, until, why);
  if (!raw_.empty()) {
    std::string malformed;
    if (!reader_.Feed(raw_.data(), raw_.size(), frames, malformed)) {
      EvDebug log;
      log.DebugLvl("", -1, "Closing session [%s]: malformed frame from peer: %s",
                   label_.c_str(), malformed.c_str());
      endReason = "malformed frame from peer: " + malformed;
      channel_->Shutdown();
      return false;
    }
  }
  switch (io) {
    case TlsChannel::Io::kOk:
      // Reaching the limit means the channel may hold more. The end of the stream is then left for
      // the next round to find.
      more = raw_.size() >= maxBytes;
      if (!more && channel_->StreamEnded()) {
        // The end came right behind the data: no later read would see it.
        endReason = reader_.Buffered() > 0 ? "peer closed the session in the middle of a frame"
                                           : "peer closed the session";
        return false;
      }
      return true;
    case TlsChannel::Io::kWouldBlock:
      return true;
    case TlsChannel::Io::kClosed:
      endReason = reader_.Buffered() > 0 ? "peer closed the session in the middle of a frame"
                                         : "peer closed the session";
      return false;
    case TlsChannel::Io::kFailed:
      endReason = "read failed: " + why;
      return false;
  }
  return true;
}

// Enters and leaves with mu_ held but drops it in between, so callers must look at the inbox and
// ended_ afresh afterwards. One round waits for at most one slice and may bring nothing, for
// instance when only part of a frame came.
void SessionCore::ClientReadRound(std::unique_lock<std::mutex>& lock, runtime::Duration slice) {
  readerBusy_ = true;
  lock.unlock();
  std::vector<Frame> frames;
  std::string endReason;
  bool more = false;
  bool alive = true;
  // Nothing can be buffered: wait for the socket first, saving a read.
  if (slice > runtime::Duration::zero() && channel_->Drained()) {
    channel_->PollReadable(slice);
    alive = PullFrames(frames, kRoundBytes, TlsChannel::Until::kTlsEmpty, endReason, more);
  } else {
    alive = PullFrames(frames, kRoundBytes, TlsChannel::Until::kTlsEmpty, endReason, more);
    if (alive && frames.empty() && !more && slice > runtime::Duration::zero()) {
      channel_->PollReadable(slice);
      alive = PullFrames(frames, kRoundBytes, TlsChannel::Until::kTlsEmpty, endReason, more);
    }
  }
  lock.lock();
  for (Frame& frame : frames) RouteLocked(std::move(frame), nullptr);
  if (!alive && !ended_) {
    ended_ = true;
    endReason_ = endReason;
  }
  readerBusy_ = false;
  // Wakes every waiter: the new frames may belong to several of them, and one of the others may
  // have to take over the reader role.
  cv_.notify_all();
}

CZuError SessionCore::Receive(const Want& want, runtime::TimePoint deadline, Frame& out,
                              bool& timedOut) {
  timedOut = false;
  // Declared before the lock, so its destructor runs after the lock is released; RunDueResume
  // takes mu_ itself.
  struct ResumeOnExit {
    SessionCore* core;
    ~ResumeOnExit() { core->RunDueResume(); }
  } resumeOnExit{this};
  std::unique_lock<std::mutex> lock(mu_);
  const bool message = want.kind == Want::kMessage;
  if (message) ++messageWaiters_;
  // Declared after the lock, so the count drops while mu_ is still held, on each way out.
  struct WaiterCount {
    SessionCore* core;
    bool counted;
    ~WaiterCount() {
      if (counted) --core->messageWaiters_;
    }
  } count{this, message};

  bool found = false;
  for (;;) {
    // Looked at before ended_, which is why frames queued ahead of a close are still delivered.
    if (FindLocked(want, &out)) return CZuError::Success();
    if (ended_) {
      return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNRESET, "Session [%s] ended: %s",
                                     label_.c_str(), endReason_.c_str());
    }
    runtime::Duration slice = runtime::ExternalWaitSlice(deadline);
    if (slice <= runtime::Duration::zero()) {
      timedOut = true;
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT,
                                     "Nothing arrived on session [%s] within the time limit",
                                     label_.c_str());
    }
    if (mode_ == Mode::kClient && !readerBusy_) {
      ClientReadRound(lock, slice);
      continue;
    }
    runtime::WaitUntil(lock, cv_, deadline, [&] {
      // The predicate may run again after it has taken a frame; the test keeps it from taking a
      // second one and overwriting out.
      if (!found) found = FindLocked(want, &out);
      return found || ended_ || (mode_ == Mode::kClient && !readerBusy_);
    });
    if (found) return CZuError::Success();
  }
}

bool SessionCore::TryTake(const Want& want, Frame& out) {
  bool found = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    found = FindLocked(want, &out);
    // A zero slice keeps this from waiting for data. If another thread is reading, the call gives
    // up instead of waiting for the role.
    if (!found && mode_ == Mode::kClient && !readerBusy_ && !ended_) {
      ClientReadRound(lock, runtime::Duration::zero());
      found = FindLocked(want, &out);
    }
  }
  RunDueResume();
  return found;
}

SessionCore::Pump SessionCore::PumpFromReactor(bool peerShut) {
  Pump pump;
  std::vector<Frame> frames;
  std::string endReason;
  // The server's readers wait edge-triggered.
  bool alive = PullFrames(frames, kRoundBytes,
                          peerShut ? TlsChannel::Until::kWouldBlock
                                   : TlsChannel::Until::kSocketEmpty,
                          endReason, pump.more);
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Moved frames still count in frames.size(). With three frames of which two went to the
    // callback, 3 > 2 shows that one entered the inbox and waiters must be woken.
    for (Frame& frame : frames) RouteLocked(std::move(frame), &pump.forCallback);
    if (!alive && !ended_) {
      ended_ = true;
      endReason_ = endReason;
    }
    pump.ended = ended_;
    if (!ended_ && inboxBytes_ > kHighWater) {
      paused_ = true;
      pump.paused = true;
    }
  }
  // A woken waiter finds the lock free.
  if (frames.size() > pump.forCallback.size() || !alive) cv_.notify_all();
  return pump;
}

void SessionCore::SetResume(std::function<void()> resume) {
  std::lock_guard<std::mutex> guard(mu_);
  resume_ = std::move(resume);
}

bool SessionCore::ReadingPaused() const {
  std::lock_guard<std::mutex> guard(mu_);
  return paused_;
}

// Server mode reports just what its I/O threads have found so far.
bool SessionCore::IsGood() {
  // Nothing came since the last read: no read is needed to know.
  if (mode_ == Mode::kClient && channel_->Quiet()) return !Ended();
  std::unique_lock<std::mutex> lock(mu_);
  if (!ended_ && mode_ == Mode::kClient && !readerBusy_) {
    ClientReadRound(lock, runtime::Duration::zero());
  }
  return !ended_;
}

bool SessionCore::Writable() const { return !Ended() && channel_->Writable(); }

bool SessionCore::Ended() const {
  std::lock_guard<std::mutex> guard(mu_);
  return ended_;
}

// Wakes waiters even if the session had already ended. The socket is shut after mu_ is released,
// which keeps channel calls out of the lock.
void SessionCore::End(const std::string& reason, bool shutdown) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!ended_) {
      ended_ = true;
      endReason_ = reason;
    }
    cv_.notify_all();
  }
  if (shutdown) channel_->Shutdown();
}

void SessionCore::CloseGracefully() {
  // Marks the end without shutting the socket, as the close alert still has to go out through it.
  End("closed", false);
  channel_->CloseNotify();
}

uint64_t SessionCore::NextTransferId() {
  std::lock_guard<std::mutex> guard(mu_);
  // Incremented first, so ids start at 1 and 0 stays free to mean no transfer.
  return ++nextTransferId_;
}

void SessionCore::SetIncomingTransfer(uint64_t id) {
  std::lock_guard<std::mutex> guard(mu_);
  incomingTransfer_ = id;
}

uint64_t SessionCore::IncomingTransfer() const {
  std::lock_guard<std::mutex> guard(mu_);
  return incomingTransfer_;
}

}  // namespace netimpl
