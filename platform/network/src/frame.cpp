/*
 * Builds and parses the binary frames of the session stream. The Make functions put a length and
 * type header in front of a payload; FrameReader does the reverse, collecting stream bytes until
 * whole frames can be handed out. Transfer records pass through EncodeRecord and DecodeRecord,
 * which must stay mirror images: both use the struct's own offsets and big-endian numbers.
 * FrameReader alone keeps state, a buffer and a read position, so bytes must be fed to it in
 * stream order.
 */
#include "frame.h"

#include <cstring>

namespace netimpl {

namespace {

// Fills from the last byte backwards, taking the low byte each time, so the host's byte order
// plays no part: 0x0102 in 4 bytes becomes 00 00 01 02. Bits above the given width are dropped.
void PutBE(char* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    at[bytes - 1 - i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

uint64_t GetBE(const char* at, size_t bytes) {
  uint64_t value = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed, which would set all the higher bits of the value.
  for (size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(at[i]);
  return value;
}

void TerminateText(char* field, size_t size) { field[size - 1] = '\0'; }

}  // namespace

void AppendFrameHeader(std::string& out, FrameType type, size_t payloadBytes) {
  char header[kFrameHeaderBytes];
  // The length counts the type byte but not itself: a payload of 10 bytes is announced as 11. The
  // sum must fit in 32 bits.
  PutBE(header, payloadBytes + 1, 4);
  header[4] = static_cast<char>(type);
  out.append(header, sizeof header);
}

std::string MakeFrame(FrameType type, const std::string& payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  AppendFrameHeader(out, type, payload.size());
  out += payload;
  return out;
}

std::string MakeTransferFrame(FrameType type, uint64_t id, const std::string& body) {
  std::string out;
  out.reserve(kFrameHeaderBytes + kTransferIdBytes + body.size());
  // The id belongs to the payload, so a 100-byte body is announced as 109: the type byte, 8 id
  // bytes and the body.
  AppendFrameHeader(out, type, kTransferIdBytes + body.size());
  AppendU64(out, id);
  out += body;
  return out;
}

void AppendU64(std::string& out, uint64_t value) {
  char bytes[8];
  PutBE(bytes, value, 8);
  out.append(bytes, sizeof bytes);
}

uint64_t ReadU64(const char* bytes) { return GetBE(bytes, 8); }

std::string RootElementName(const std::string& xml) {
  size_t at = 0;
  for (;;) {
    at = xml.find('<', at);
    if (at == std::string::npos || at + 1 >= xml.size()) return std::string();
    char first = xml[at + 1];
    if (first != '?' && first != '!') break;
    ++at;
  }
  // The name ends at white space, a slash or '>'. Text that is cut off before one of these gives
  // an empty name rather than a partial one.
  size_t end = xml.find_first_of(" \t\r\n/>", at + 1);
  if (end == std::string::npos) return std::string();
  return xml.substr(at + 1, end - at - 1);
}

void SplitHello(const std::string& payload, std::string& client, std::string& service) {
  size_t split = payload.find('\0');
  // Without a NUL, split is npos and substr takes the whole payload as the client.
  client = payload.substr(0, split);
  service = split == std::string::npos ? "" : payload.substr(split + 1);
}

uint64_t TransferIdOf(const Frame& frame) { return ReadU64(frame.payload.data()); }

std::string TransferBodyOf(const Frame& frame) { return frame.payload.substr(kTransferIdBytes); }

std::string EncodeRecord(const txsFilexferRequest& record) {
  // Starting from zeros keeps the padding zero. A field added to the struct but not written below
  // would travel as zero, so extend DecodeRecord along with this function.
  std::string out(kRecordBytes, '\0');
  char* at = out.data();
  std::memcpy(at + offsetof(txsFilexferRequest, fileName), record.fileName,
              sizeof record.fileName);
  std::memcpy(at + offsetof(txsFilexferRequest, destPath), record.destPath,
              sizeof record.destPath);
  PutBE(at + offsetof(txsFilexferRequest, value64a), record.value64a, 8);
  PutBE(at + offsetof(txsFilexferRequest, option1), static_cast<uint32_t>(record.option1), 4);
  PutBE(at + offsetof(txsFilexferRequest, option2), static_cast<uint32_t>(record.option2), 4);
  PutBE(at + offsetof(txsFilexferRequest, transferOption),
        static_cast<uint32_t>(record.transferOption), 4);
  std::memcpy(at + offsetof(txsFilexferRequest, extra), record.extra, sizeof record.extra);
  PutBE(at + offsetof(txsFilexferRequest, value64b), record.value64b, 8);
  PutBE(at + offsetof(txsFilexferRequest, value64c), record.value64c, 8);
  PutBE(at + offsetof(txsFilexferRequest, value32), record.value32, 4);
  return out;
}

void DecodeRecord(const char* bytes, txsFilexferRequest& record) {
  record = txsFilexferRequest();
  std::memcpy(record.fileName, bytes + offsetof(txsFilexferRequest, fileName),
              sizeof record.fileName);
  std::memcpy(record.destPath, bytes + offsetof(txsFilexferRequest, destPath),
              sizeof record.destPath);
  record.value64a = GetBE(bytes + offsetof(txsFilexferRequest, value64a), 8);
  // The cast restores the sign: -1 travels as FF FF FF FF, is read as 4294967295 and becomes -1
  // again.
  record.option1 =
      static_cast<int32_t>(GetBE(bytes + offsetof(txsFilexferRequest, option1), 4));
  record.option2 =
      static_cast<int32_t>(GetBE(bytes + offsetof(txsFilexferRequest, option2), 4));
  record.transferOption =
      static_cast<int32_t>(GetBE(bytes + offsetof(txsFilexferRequest, transferOption), 4));
  std::memcpy(record.extra, bytes + offsetof(txsFilexferRequest, extra), sizeof record.extra);
  record.value64b = GetBE(bytes + offsetof(txsFilexferRequest, value64b), 8);
  record.value64c = GetBE(bytes + offsetof(txsFilexferRequest, value64c), 8);
  record.value32 =
      static_cast<uint32_t>(GetBE(bytes + offsetof(txsFilexferRequest, value32), 4));
  // A peer's texts are not trusted to end within their fields.
  TerminateText(record.fileName, sizeof record.fileName);
  TerminateText(record.destPath, sizeof record.destPath);
  TerminateText(record.extra, sizeof record.extra);
}

// Must look at the raw bytes: DecodeRecord puts a NUL into each field's last byte, after which a
// text that overran its field can no longer be told from one that fitted.
bool RecordTextsTerminated(const char* bytes) {
  return std::memchr(bytes + offsetof(txsFilexferRequest, fileName), 0,
                     sizeof(txsFilexferRequest::fileName)) != nullptr &&
         std::memchr(bytes + offsetof(txsFilexferRequest, destPath), 0,
                     sizeof(txsFilexferRequest::destPath)) != nullptr;
}

// Judges a frame by type and size alone, so Feed can call it as soon as the header is in. Readers
// of a payload rely on these minimums, such as the 8 id bytes that TransferIdOf reads. A kFileData
// frame with no file bytes passes, while kFileEnd must have exactly 16 bytes.
bool FrameReader::Check(FrameType type, size_t payloadBytes, std::string& why) const {
  bool ok = false;
  switch (type) {
    case FrameType::kMessage:
    case FrameType::kHello:
      ok = payloadBytes > 0;
      break;
    case FrameType::kFileRecord:
      ok = payloadBytes == kTransferIdBytes + kRecordBytes;
      break;
    case FrameType::kFileData:
    case FrameType::kFileAbort:
      ok = payloadBytes >= kTransferIdBytes;
      break;
    case FrameType::kFileEnd:
      ok = payloadBytes == kTransferIdBytes + 8;
      break;
    case FrameType::kAnswer:
      ok = payloadBytes >= kTransferIdBytes + 1;
      break;
    case FrameType::kClose:
      ok = payloadBytes == 0;
      break;
    case FrameType::kRawBuffer:
      ok = payloadBytes >= 4;
      break;
    default:
      why = "unknown frame type " + std::to_string(static_cast<unsigned>(type));
      return false;
  }
  if (!ok) {
    why = "frame of type " + std::to_string(static_cast<unsigned>(type)) + " with a payload of " +
          std::to_string(payloadBytes) + " bytes";
  }
  return ok;
}

bool FrameReader::Feed(const char* data, size_t len, std::vector<Frame>& out, std::string& why) {
  // Drops consumed bytes only once they make up half of the buffer, so an erase never moves more
  // bytes than were consumed: with 100 held and 60 read, 40 move.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, len);
  while (buffer_.size() - start_ >= kFrameHeaderBytes) {
    const char* head = buffer_.data() + start_;
    uint64_t length = GetBE(head, 4);
    // Tested before the payload arrives, so an oversized frame is refused from its header and
    // never buffered in full. The limit applies to the type byte plus the payload.
    if (length == 0 || length > maxFrameBytes_) {
      why = "frame length " + std::to_string(length) + " outside 1.." +
            std::to_string(maxFrameBytes_);
      return false;
    }
    FrameType type = static_cast<FrameType>(static_cast<uint8_t>(head[4]));
    size_t payloadBytes = static_cast<size_t>(length) - 1;
    if (!Check(type, payloadBytes, why)) return false;
    // The 4 length bytes are not counted in length: a length of 11 needs 15 bytes. An incomplete
    // frame stays in buffer_, and its header is checked again on the next call.
    if (buffer_.size() - start_ < 4 + length) break;
    Frame frame;
    frame.type = type;
    frame.payload.assign(head + kFrameHeaderBytes, payloadBytes);
    out.push_back(std::move(frame));
    start_ += 4 + static_cast<size_t>(length);
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return true;
}

}  // namespace netimpl
