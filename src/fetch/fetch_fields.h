// The members of the fetch road's messages, read and written by name.
// Pure accessors; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_classes.h"

namespace I2::fetchfields {

// Reads the members of four message classes as typed values, so that callers use names instead of
// member numbers. The way down starts at a request: Jobs gives its job messages, and LogRanges
// gives the ranges of one job. Both hand out a reference into the message, so the message must
// outlive its use. The accessors take the base class, so the compiler also accepts a message of
// the wrong class; the caller must pass the one whose tag the accessor uses.
inline constexpr uint32_t kReqTag = Indexing::FetchLogsAndPushReq::kTag;
inline constexpr uint32_t kJobTag = Indexing::JobArchFileInfo::kTag;
inline constexpr uint32_t kRangeTag = Indexing::StreamLogRange::kTag;
inline constexpr uint32_t kDoneTag = Indexing::JobPlaybackDone::kTag;

// Indexing::FetchLogsAndPushReq
inline std::string DbName(const WQMessageBase& m) { return m.getstring(1, 1, kReqTag, 0x2e8c29); }
inline std::string DbGroup(const WQMessageBase& m) { return m.getstring(5, 11, kReqTag, 0x4818a1); }
inline std::string ClientName(const WQMessageBase& m) { return m.getstring(8, 17, kReqTag, 0xb304f6); }
inline int32_t EngineType(const WQMessageBase& m) { return static_cast<int32_t>(m.getint64(5, kReqTag, 0x6fa717)); }
// The cast keeps the low 32 bits, so a stored -1 comes out as 4294967295. The task table compares
// this id when another request arrives for the same database.
inline uint32_t ReconTaskId(const WQMessageBase& m) { return static_cast<uint32_t>(m.getint64(6, kReqTag, 0xbbf0cf)); }
inline uint32_t AppId(const WQMessageBase& m) { return static_cast<uint32_t>(m.getint64(16, kReqTag, 0x8b7f1c)); }
inline uint32_t AppType(const WQMessageBase& m) { return static_cast<uint32_t>(m.getint64(21, kReqTag, 0xad84fb)); }
inline int64_t TransactionId(const WQMessageBase& m) { return m.getint64(27, kReqTag, 0x77fb0d); }
inline uint32_t RestoreArg(const WQMessageBase& m) { return static_cast<uint32_t>(m.getint64(28, kReqTag, 0x2c5c73)); }
inline bool TrimmedName(const WQMessageBase& m) { return m.getint64(29, kReqTag, 0xbcc981) != 0; }
inline uint32_t PreferRestoreId(const WQMessageBase& m) { return static_cast<uint32_t>(m.getint64(30, kReqTag, 0x40af70)); }
// Needs a non-const message, because a change made through the returned list changes the request
// itself. HandleFetchLogsReq keeps the address of this list for the whole restore.
inline std::vector<WQMessageBase>& Jobs(WQMessageBase& m) { return m.getlistobject(11, 26, kReqTag, 0xd9f795, true); }

// Indexing::JobArchFileInfo
inline uint32_t HubgroupId(const WQMessageBase& j) { return static_cast<uint32_t>(j.getint64(1, kJobTag, 0x10e449)); }
inline uint64_t JobId(const WQMessageBase& j) { return static_cast<uint64_t>(j.getint64(2, kJobTag, 0x9a9b8)); }
inline uint32_t ArchiveFileId(const WQMessageBase& j) { return static_cast<uint32_t>(j.getint64(3, kJobTag, 0xa9ef78)); }
inline int32_t JobLevel(const WQMessageBase& j) { return static_cast<int32_t>(j.getint64(4, kJobTag, 0xf14e57)); }
inline uint32_t ArchiveFileSubId(const WQMessageBase& j) { return static_cast<uint32_t>(j.getint64(5, kJobTag, 0x7f459)); }
inline int64_t ConsistencyValue(const WQMessageBase& j) { return j.getint64(6, kJobTag, 0x9addd0); }
inline std::string ArchiveFileName(const WQMessageBase& j) { return j.getstring(7, 7, kJobTag, 0xee39a8); }
inline std::string AppGuid(const WQMessageBase& j) { return j.getstring(8, 11, kJobTag, 0xa7102a); }
inline std::string DataMoverHost(const WQMessageBase& j) { return j.getstring(9, 15, kJobTag, 0xc29b18); }
inline std::string DataMoverClient(const WQMessageBase& j) { return j.getstring(10, 19, kJobTag, 0x9b327b); }
inline int32_t DataMoverNumber1(const WQMessageBase& j) { return static_cast<int32_t>(j.getint64(23, kJobTag, 0x81425e)); }
inline int32_t DataMoverNumber2(const WQMessageBase& j) { return static_cast<int32_t>(j.getint64(24, kJobTag, 0x737cb1)); }
inline uint32_t JobAppId(const WQMessageBase& j) { return static_cast<uint32_t>(j.getint64(25, kJobTag, 0x8b7f1c)); }
inline int32_t CycleNumber(const WQMessageBase& j) { return static_cast<int32_t>(j.getint64(27, kJobTag, 0xf728c0)); }
inline uint32_t ScFlag(const WQMessageBase& j) { return static_cast<uint32_t>(j.getint64(28, kJobTag, 0x5bb59a)); }
inline bool TolerateFailure(const WQMessageBase& j) { return j.getint64(35, kJobTag, 0x238e7a) != 0; }
// The value is read only when the member is set, so an absent member gives false whatever a plain
// read would return. The two calls take different first numbers for the same member, 22 and 37
// here, so change them together.
inline bool ValidationFlagA(const WQMessageBase& j) { return j.isSet(22, kJobTag, 0x2415e1) && j.getint64(37, kJobTag, 0x2415e1) != 0; }
inline bool ExtentValidation(const WQMessageBase& j) { return j.isSet(26, kJobTag, 0x7fbe48) && j.getint64(41, kJobTag, 0x7fbe48) != 0; }
inline bool ValidationFlagB(const WQMessageBase& j) { return j.isSet(27, kJobTag, 0x7b3c1) && j.getint64(42, kJobTag, 0x7b3c1) != 0; }
inline uint32_t SourceArchiveFileId(const WQMessageBase& j) { return static_cast<uint32_t>(j.getint64(45, kJobTag, 0x15eb66)); }
inline std::vector<WQMessageBase>& LogRanges(WQMessageBase& j) { return j.getlistobject(19, 34, kJobTag, 0x793b9a, true); }

// The job flag word; the second part's bit only when asked and present.
inline uint32_t JobFlags(const WQMessageBase& j, bool withSecondPart) {
  // Level 1 with a nonzero ScFlag and a nonzero SourceArchiveFileId gives 0x1 | 0x100 | 0x800 =
  // 0x901, or 0x101 when the second part is not asked for. The bits equal the kJobFlag constants.
  // The word is part of a job's key in the task table, so it must come out the same whenever it is
  // worked out for that job.
  uint32_t flags = 0;
  const int32_t level = JobLevel(j);
  if (level == 1 || level == 6) flags |= 0x1;
  if (ScFlag(j) != 0) flags |= 0x100;
  if (withSecondPart && SourceArchiveFileId(j) != 0) flags |= 0x800;
  return flags;
}

// Indexing::StreamLogRange
inline std::string RangeStreamId(const WQMessageBase& r) { return r.getstring(1, 1, kRangeTag, 0xd54f80); }
inline std::string FirstLog(const WQMessageBase& r) { return r.getstring(2, 5, kRangeTag, 0x7c7382); }
inline std::string LastLog(const WQMessageBase& r) { return r.getstring(3, 9, kRangeTag, 0x963069); }

// Indexing::JobPlaybackDone
inline uint64_t DoneJobId(const WQMessageBase& m) { return static_cast<uint64_t>(m.getint64(1, kDoneTag, 0x9a9b8)); }
// The first number differs from the one DbName uses in the request, 3 here and 1 there, though the
// last number is the same.
inline std::string DoneDbName(const WQMessageBase& m) { return m.getstring(3, 3, kDoneTag, 0x2e8c29); }
inline std::string DoneDbGroup(const WQMessageBase& m) { return m.getstring(4, 7, kDoneTag, 0x4818a1); }
inline int64_t DoneStatus(const WQMessageBase& m) { return m.getint64(15, kDoneTag, 0x96943d); }
inline uint32_t DoneJobFlags(const WQMessageBase& m) { return static_cast<uint32_t>(m.getint64(16, kDoneTag, 0xb8521)); }

}  // namespace I2::fetchfields
