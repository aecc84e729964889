// The session wire format. Every frame is a 4-byte big-endian length (of
// what follows it), one type byte and the payload:
//   kMessage     the compact XML text of one message
//   kFileRecord  transfer id, the 3120-byte transfer record (below)
//   kFileData    transfer id, file bytes
//   kFileEnd     transfer id, 8-byte count of the bytes sent
//   kAnswer      transfer id, AnswerCode byte, reason text
//   kFileAbort   transfer id, reason text (the sender gives up)
//   kClose       nothing: the answer to a close notice
//   kHello       "<client>\0<service>": the listener's first frame
//   kRawBuffer   4-byte big-endian message type, the buffer's bytes
// Transfer ids and counts are 8-byte big-endian. The transfer record keeps
// txsFilexferRequest's layout, its numbers in big-endian order and its
// padding zero; the receiver terminates every text field itself.
// Pure functions and a reader object owned by one reader at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/filexfer_request.h"

namespace netimpl {

enum class FrameType : uint8_t {
  kMessage = 1,
  kFileRecord = 2,
  kFileData = 3,
  kFileEnd = 4,
  kAnswer = 5,
  kFileAbort = 6,
  kClose = 7,
  kHello = 8,
  kRawBuffer = 9,
};

enum class AnswerCode : uint8_t {
  kRefused = 0,   // the record was refused; nothing follows
  kAccepted = 1,  // the bytes may follow
  kStored = 2,    // the file is in place
  kFailed = 3,    // the file could not be stored; nothing was kept
};

inline constexpr size_t kFrameHeaderBytes = 5;
inline constexpr size_t kTransferIdBytes = 8;
inline constexpr size_t kRecordBytes = sizeof(txsFilexferRequest);

struct Frame {
  FrameType type = FrameType::kMessage;
  std::string payload;
};

// Appends a frame header for a payload of payloadBytes.
void AppendFrameHeader(std::string& out, FrameType type, size_t payloadBytes);
// A whole frame.
std::string MakeFrame(FrameType type, const std::string& payload);
// A transfer frame: id, then body.
std::string MakeTransferFrame(FrameType type, uint64_t id, const std::string& body);

void AppendU64(std::string& out, uint64_t value);
uint64_t ReadU64(const char* bytes);

// The class name of a serialised message: its root element's name ("" when
// the text has none).
std::string RootElementName(const std::string& xml);
// The listener's names in a hello payload ("<client>\0<service>"; service
// "" when there is no NUL).
void SplitHello(const std::string& payload, std::string& client, std::string& service);

// The id of a transfer frame (its payload is at least 8 bytes long).
uint64_t TransferIdOf(const Frame& frame);
// The payload after the id.
std::string TransferBodyOf(const Frame& frame);

std::string EncodeRecord(const txsFilexferRequest& record);
// Whether the file name and destination texts of an encoded record end
// within their fields (bytes: kRecordBytes of them).
bool RecordTextsTerminated(const char* bytes);
// bytes: kRecordBytes of them.
void DecodeRecord(const char* bytes, txsFilexferRequest& record);

// Cuts a byte stream into frames. A frame longer than maxFrameBytes, of an
// unknown type or with a payload its type does not allow is malformed: Feed
// then returns false with the reason, and the stream is not usable further.
class FrameReader {
 public:
  explicit FrameReader(size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

  bool Feed(const char* data, size_t len, std::vector<Frame>& out, std::string& why);
  // Bytes held of a frame not yet complete.
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  bool Check(FrameType type, size_t payloadBytes, std::string& why) const;

  size_t maxFrameBytes_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
};

}  // namespace netimpl
