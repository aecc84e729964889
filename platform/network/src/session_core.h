// SessionCore: the state of one session above its TLS channel: the frames
// received and not yet taken (the inbox), who waits for what, and whether
// the session has ended.
//
// Client mode: nothing reads in the background. A thread that waits takes
// the reader role, reads what the socket has and routes every frame into
// the inbox; other waiters sleep on the clock until their frame is there or
// the role is free.
// Server mode: the server's I/O threads read (PumpFromReactor). A message
// goes into the inbox only while more threads wait for messages than
// messages wait in it; otherwise it is handed back for the server's
// callback. Other frames always go into the inbox; reading pauses while the
// inbox holds more than a high-water mark and resumes (SetResume's hook)
// once a taker has brought it below the low-water mark.
//
// A frame a receive does not want stays in the inbox in order, except stale
// transfer frames (of another transfer id), which are dropped.
// Threads: all members are safe from any thread. Lock order: mu_ is never
// held while the channel reads, writes or polls, nor while the resume hook
// runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "frame.h"
#include "runtime/clock.h"
#include "tls_channel.h"

namespace netimpl {

// A message class that answers a request: its name ends in "Resp" or "Ack".
bool IsAnswerClass(const std::string& className);

// Requests whose answers a server-side session keeps waiting for at most.
constexpr int kMaxExpectedAnswers = 64;

// What a receive waits for.
struct Want {
  enum Kind {
    kMessage,   // a message frame
    kHello,     // the listener's hello
    kClose,     // the answer to a close notice
    kRecord,    // a transfer record
    kAnswer,    // an answer of transfer `id`
    kIncoming,  // data, end or abort of transfer `id`
    kRaw,       // a raw buffer
  };
  Kind kind;
  uint64_t id = 0;
};

class SessionCore {
 public:
  enum class Mode { kClient, kServer };

  // label names the session in log lines.
  SessionCore(Mode mode, std::unique_ptr<TlsChannel> channel, size_t maxFrameBytes,
              std::string label);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // Server mode: this side is about to send a request; the next answer (a
  // message whose class IsAnswerClass) that arrives while no thread waits is
  // kept for this side's next receive instead of going to the callback.
  void ExpectAnswer();
  // Writes one whole frame. A failure ends the session.
  CZuError Send(const std::string& frame, runtime::TimePoint deadline, bool& timedOut);
  CZuError Send(const char* frame, size_t len, runtime::TimePoint deadline, bool& timedOut);
  // The first wanted frame; waits up to deadline (timedOut set when it
  // passed). Queued frames are given even after the session ended.
  CZuError Receive(const Want& want, runtime::TimePoint deadline, Frame& out, bool& timedOut);
  // The wanted frame if it is already there (client mode: after reading
  // what the socket holds, when no other thread reads).
  bool TryTake(const Want& want, Frame& out);

  // Server mode, on an I/O thread: reads up to about 1 MiB and routes it.
  struct Pump {
    std::vector<std::string> forCallback;  // message texts, in order
    bool ended = false;   // the session has ended
    bool paused = false;  // stop reading until the resume hook runs
    bool more = false;    // stopped early: read again soon
  };
  // peerShut: the peer has shut its side down (read to the end).
  Pump PumpFromReactor(bool peerShut);
  void SetResume(std::function<void()> resume);
  // Server mode: reading is paused until the resume hook runs.
  bool ReadingPaused() const;

  // Not ended; client mode first reads what is there (when a look at the
  // socket finds anything), so a peer's close is noticed.
  bool IsGood();
  // Not ended, and the socket takes a frame of one TLS record without
  // waiting (TlsChannel::Writable).
  bool Writable() const;
  bool Ended() const;
  // Ends the session (first reason kept); shutdown also shuts the socket.
  void End(const std::string& reason, bool shutdown);
  // Sends the TLS close alert and ends the session.
  void CloseGracefully();

  uint64_t NextTransferId();
  // The incoming transfer a record was last received for (0: none).
  void SetIncomingTransfer(uint64_t id);
  uint64_t IncomingTransfer() const;

  size_t MaxFrameBytes() const { return maxFrameBytes_; }
  const std::string& Label() const { return label_; }

 private:
  bool FindLocked(const Want& want, Frame* out);
  void TakenLocked(const Frame& frame);
  // Runs the resume hook when a take brought the inbox below the low-water
  // mark. Called without mu_.
  void RunDueResume();
  void RouteLocked(Frame&& frame, std::vector<std::string>* forCallback);
  // Reader role: reads what the socket has (up to maxBytes) into frames;
  // false with endReason when the stream ended or broke.
  bool PullFrames(std::vector<Frame>& frames, size_t maxBytes, TlsChannel::Until until,
                  std::string& endReason, bool& more);
  // Client reader role, one round: pull, and when nothing came wait one
  // poll slice (none when slice is zero) and pull again; then route.
  void ClientReadRound(std::unique_lock<std::mutex>& lock, runtime::Duration slice);

  const Mode mode_;
  const size_t maxFrameBytes_;
  const std::string label_;
  std::unique_ptr<TlsChannel> channel_;

  // Reader role only (client: readerBusy_ holder; server: the I/O thread).
  FrameReader reader_;
  std::string raw_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Frame> inbox_;
  size_t inboxBytes_ = 0;
  int messageWaiters_ = 0;   // threads in Receive(kMessage)
  int messagesQueued_ = 0;   // message frames in the inbox (server mode)
  int answersExpected_ = 0;  // server mode: requests sent whose answers are not yet in
  bool readerBusy_ = false;  // a client-mode thread holds the reader role
  bool paused_ = false;      // server mode: reading paused for the inbox
  bool resumeDue_ = false;   // the resume hook must run
  bool ended_ = false;
  std::string endReason_;
  uint64_t nextTransferId_ = 0;
  uint64_t incomingTransfer_ = 0;
  std::function<void()> resume_;
};

}  // namespace netimpl
