// The scripted behaviour of the simulated index server's index operations,
// for fault tests: machines/<client>/IndexServer/index_ops.control, read
// again at each request (and by the playback between files). Absent, every
// operation succeeds and playback runs at full speed. One "key value" per
// line; unknown keys and malformed lines are ignored:
//   browse N | other | none | played
//                                 the wait-for-playback browse: error code N
//                                 (a status-3 answer, then status 5), a
//                                 Common::Ack, silence, or a lone status 5
//                                 whatever was played; unset: by playback
//   validation N [text]           every DataValidationReq answered with code N
//   validation-components a,b     code 1014 naming the failed components
//   validation-progress N         N in-progress answers before the outcome
//   validation other | none       (also for hardcommit and lock)
//   unlock none                   an unlock neither acted on nor answered
//   hardcommit N [text]
//   lock refuse [reason]          an archive job's lock (field 7) refused
//   playback hold | run           hold: nothing is played until run
//   playback-delay-ms N           clock milliseconds spent on each file
//   defer-job JOB                 files of job JOB are played only once their
//                                 database has been locked (then they wait
//                                 for the unlock)
//   hold-job JOB                  the playback of job JOB is held: its
//                                 wait-for-playback browse is answered "not
//                                 complete" until the line is gone
//   size N                        the size browse answers N bytes instead of
//                                 the backup set's disk usage
//   size-browse none | other | endless
//                                 the size browse: silence, a Common::Ack,
//                                 or type-0 answers without end
//   view NAME                     the carry-forward's resolve answers in
//                                 view NAME (unset: "HVXFILEVIEW")
//   carry-forward error TEXT | fail
//                                 the carry-forward browse: a type-3 answer
//                                 with TEXT, or the session closed first
//   close unanswered              a session's close notice, which confirms
//                                 the playbacks sent on it, is not answered:
//                                 the session is ended instead (recorded as
//                                 "close unanswered <clock ms>")
// Threads: Read has no state; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace simidx {

struct OpsControl {
  std::string browse;      // "" (by playback), a code, "other", "none", "played"
  std::string validation;  // "" (valid), a code, "other", "none"
  std::string validationText;
  std::string components;  // "" or the names of failed components
  int64_t progress = 0;
  std::string hardcommit;  // "" (committed), a code, "other", "none"
  std::string hardcommitText;
  std::string lock;  // "" (by the lock table), "refuse", "other", "none"
  std::string lockReason;
  std::string unlock;  // "" (freed, a Common::Ack), "none" (ignored)
  bool holdPlayback = false;
  int64_t playbackDelayMs = 0;
  int64_t deferJob = 0;
  int64_t holdJob = 0;
  bool sizeSet = false;
  int64_t size = 0;
  std::string sizeBrowse;  // "" (answered), "none", "other", "endless"
  std::string view;          // "" (the file view) or the view's name
  std::string carryForward;  // "" (generated), "error", "fail"
  std::string carryForwardText;
  bool closeUnanswered = false;

  static std::string Path(const std::string& client);
  static OpsControl Read(const std::string& client);
};

// The index-operations record: machines/<client>/IndexServer/index_ops.log,
// one tab-separated line per request or event (index_ops.h lists them).
std::string OpsJournalPath(const std::string& client);
// Appends fields joined by tabs (each cleaned of tabs and line breaks).
void RecordOps(const std::string& client, std::initializer_list<std::string> fields);

}  // namespace simidx
