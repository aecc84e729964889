// UploadEntry: one upload queue, carrying the files of one backup stream (or
// of one request) to one target: a local index server that plays each file
// back, or the log manager of another machine that receives each file.
//
// Ownership: queues are made and owned by UploadsHandler (shared with the
// upload work item that is delivering from it, so a queue taken off the
// handler's map stays valid until that item is done). The connection's
// network and server are not owned.
// Threads: the members above `lock` are fixed once the queue is published;
// everything below it is guarded by `lock`, except `onRetryList`, which the
// handler's retry-list lock guards.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/connection_param.h"
#include "indexutils/idx_db_engine_type.h"
#include "messages/message_classes.h"
#include "network/ods_net_pop.h"
#include "runtime/clock.h"
#include "runtime/critical_section.h"
#include "shipping/log_file_type.h"

class CTxNetwork;

namespace I2 {

// Handle of an upload queue or of a group of queues; 0 stands for no group.
typedef uint64_t UploadHandle_t;

// One queued file: its type and its name inside the queue's source directory.
struct UploadFileInfo {
  UploadFileInfo(Indexing::LogFileType type, std::string name)
      : type(type), name(std::move(name)) {}

  Indexing::LogFileType type;
  std::string name;
};

// An index-server session the session cache lent to a local queue for one
// engine type.
struct PlaybackSession {
  int engineType = 0;
  CTxNetwork* session = nullptr;
  std::string serverName;
};

class UploadEntry {
 public:
  UploadEntry() = default;
  UploadEntry(const UploadEntry&) = delete;
  UploadEntry& operator=(const UploadEntry&) = delete;

  UploadHandle_t groupHandle = 0;  // key of the queue's work items
  UploadHandle_t ownHandle = 0;    // key of the queue in the handler's map
  ConnectionParam connection;
  std::string destinationDir;  // where the remote log manager puts the files
  std::string sourceDir;       // local directory that holds the queued files
  bool sendCompletion = false;  // end a complete queue with TransferComplete
  bool localTarget = false;     // files are played back by a local index server

  TxCriticalSection lock;  // guards every member below but onRetryList
  Indexing::StreamInfo streamInfo;
  std::vector<App::IdxDbEngineType> engineTypes;
  // 0: the target is usable; 1 while the queue waits for the retry loop.
  NetworkUtils::NET_POOL_STATUS connectionStatus = NetworkUtils::NET_POOL_STATUS_USABLE;
  std::list<UploadFileInfo> files;  // still to deliver, oldest first
  bool complete = false;   // the producer added its last file
  bool completionAlways = false;  // its completion is sent even when it held no file
  bool suspended = false;  // appended files get no work item until resumed
  // Set for a queue that carries held work (UploadsHandler::WatchQueue):
  // run once when the queue goes, true when every file it was given was
  // delivered. Such a queue is never given up at the retry limit (it backs
  // off, below).
  std::function<void(bool delivered)> onEnd;
  // Failed attempts since the queue last delivered a file: trips to the
  // retry list and probes of its target. A delivered file resets it, so only
  // an unbroken run of failures counts towards the retry limit; a local
  // target's file counts as delivered once the index server confirmed it
  // (answered the close notice after it), not when it was sent.
  uint32_t retryCount = 0;
  // Held work whose retry count passed the retry limit is not given up but
  // backs off (UploadsHandler::RetryPass): it is sent again once nextSend
  // has come, each wait twice the one before up to a ceiling, and once more
  // in between when its index server is seen again. A delivery ends it.
  struct BackOff {
    bool on = false;
    bool said = false;      // the retry limit's line was logged
    runtime::Duration wait{};
    runtime::TimePoint nextSend{};
    // The machine of its index server (a remote target: the target's
    // client) and that server's listener, "<port> <pid>" or "absent" ("" not
    // yet looked at): a new listener is a restart.
    std::string server;
    std::string listener;
    bool restarted = false;  // a new listener was found since the last send
    bool sightUsed = false;  // a request from the server's machine sent once in this wait
  } backOff;
  // A file (or a local target's sent files) was delivered: the run of
  // failures, and any back-off, ends.
  void Delivered() {
    retryCount = 0;
    backOff = BackOff();
  }
  bool removed = false;     // taken off the handler's map; nothing may use it
  // Local target: the directory of the stream's logs, fixed at the first
  // delivery so a later change of the database name does not move it.
  std::string playbackDir;
  // Local target: the central server's alternate-name answer was taken (and
  // streamInfo carries the database name it chose), at the first delivery
  // that could ask; the queue keeps that name for its life.
  bool dbNameChosen = false;
  // Local target: the sessions its playback requests go over, kept from
  // file to file. Requests on one session reach the index server in the
  // order sent; on different sessions they may not. Given back to the cache
  // when a send fails, and closed when the queue ends.
  std::vector<PlaybackSession> playbackSessions;
  // Local target, settled: the playback request its files go with when
  // they need no wait (UploadsHandler::NoWaitScope), built from streamInfo
  // at the first such file; each file sets its path and type in it. Taken
  // out, like the sessions, by the delivery that uses it.
  std::unique_ptr<Indexing::PlayBackReq> playbackRequest;
  // Local target: files sent over playbackSessions that the index server
  // has not yet been seen to take, oldest first. A playback request has no
  // answer, so only the answer to a session's close notice says the server
  // read every request sent before it. They go again, ahead of the listed
  // files, when a send or the close fails (an index server that went down
  // may have lost them); a queue ends delivered only once they are taken.
  std::list<UploadFileInfo> sent;

  bool onRetryList = false;  // guarded by the handler's retry-list lock
};

}  // namespace I2
