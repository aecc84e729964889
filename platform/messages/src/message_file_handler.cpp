// WQMessageBaseFileHandler: framed message records on an open file.
#include "messages/message_file_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/crc.h"
#include "foundation/file.h"
#include "messages/xml_decoder.h"

namespace {

// Four bytes without a terminating NUL, so it is compared with memcmp and a length, never as a C
// string.
constexpr char kMagic[4] = {'W', 'Q', 'O', 'B'};
constexpr size_t kHeaderBytes = 12;  // magic, length, CRC

// Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
void PutUint32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t GetUint32(const char* in) {
  uint32_t value = 0;
  // The step through uint8_t stops a byte such as 0x80 from being sign-extended where char is
  // signed, which would set all the higher bits.
  for (int i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(in[i])} << (8 * i);
  return value;
}

// CRC-32 of the length bytes and the payload.
uint32_t RecordCrc(const char* lengthBytes, const char* payload, size_t length) {
  // The length is covered too, so a changed length fails the check even if the payload is intact.
  // The magic is not covered; readers compare it directly.
  CZuCRC32 crc;
  crc.UpdateCRC32(lengthBytes, 4);
  crc.UpdateCRC32(payload, length);
  return crc.GetCRC32();
}

}  // namespace

int WQMessageBaseFileHandler::AddObjectToFile(WQMessageBase& message) {
  // Refused while reading ahead, because filePos_ is right only as long as nothing but the window
  // reads moves the file.
  if (!file_ || !file_->IsValid() || readAhead_) return kWQObjNoFile;
  std::string payload;
  if (message.serialize(payload, false) != kWQXmlOk || payload.size() > kWQMaxObjectBytes) {
    return kWQObjUnwritable;
  }
  // Frame and payload are put together first, so that the record goes out in one Write call.
  buffer_.resize(kHeaderBytes + payload.size());
  std::memcpy(buffer_.data(), kMagic, sizeof(kMagic));
  PutUint32(buffer_.data() + 4, static_cast<uint32_t>(payload.size()));
  PutUint32(buffer_.data() + 8, RecordCrc(buffer_.data() + 4, payload.data(), payload.size()));
  std::memcpy(buffer_.data() + kHeaderBytes, payload.data(), payload.size());

  int64_t end = 0;
  // Remembers the old end for the Truncate below. The seek also moves the position away from where
  // a reader of the same file was.
  if (file_->Seek(0, SEEK_END, &end).IsError()) return kWQObjIoError;
  if (file_->Write(buffer_.data(), buffer_.size(), nullptr).IsError()) {
    // Cut the partial record off; a failure to do so leaves a record that
    // readers report as damaged.
    (void)file_->Truncate(end);
    return kWQObjIoError;
  }
  return kWQObjOk;
}

// Repeats short reads until len bytes are there or the file ends. Reaching the end is still
// kWQObjOk, so callers must compare *got with len.
int WQMessageBaseFileHandler::ReadFully(void* buffer, size_t len, size_t* got) {
  *got = 0;
  while (*got < len) {
    size_t n = 0;
    if (file_->Read(static_cast<char*>(buffer) + *got, len - *got, &n).IsError()) {
      return kWQObjIoError;
    }
    if (n == 0) break;
    *got += n;
  }
  return kWQObjOk;
}

void WQMessageBaseFileHandler::ReadAhead() {
  if (readAhead_ || !file_ || !file_->IsValid()) return;
  // Both values are fetched before readAhead_ is set, so a failure leaves the handler reading
  // without the window.
  if (file_->Seek(0, SEEK_CUR, &filePos_).IsError() || file_->Size(knownSize_).IsError()) return;
  readAhead_ = true;
  // One byte past the rest, so that a file read whole also sees its end
  // without a second read of the window; a page at least, for a file that
  // grows meanwhile.
  constexpr int64_t kLeastWindow = 4096;
  const int64_t rest = std::max<int64_t>(knownSize_ - filePos_, 0) + 1;
  // With 100 bytes left the window is 4096 bytes, with 10000 left it is 10001, and with 1 MiB left
  // it is 262144.
  windowSize_ = static_cast<size_t>(std::clamp<int64_t>(rest, kLeastWindow, kWQReadAheadBytes));
  window_ = std::make_unique_for_overwrite<char[]>(windowSize_);
}

int64_t WQMessageBaseFileHandler::Position() {
  // Bytes in the window but not yet handed out are subtracted: filePos_ 5000 with 3096 bytes
  // waiting gives 1904.
  if (readAhead_) return filePos_ - static_cast<int64_t>(windowEnd_ - windowAt_);
  int64_t at = 0;
  if (!file_ || !file_->IsValid() || file_->Seek(0, SEEK_CUR, &at).IsError()) return -1;
  return at;
}

int WQMessageBaseFileHandler::Take(void* buffer, size_t len, size_t* got) {
  if (!readAhead_) return ReadFully(buffer, len, got);
  *got = 0;
  while (*got < len) {
    // Refilled only once it is used up, so no waiting byte is lost. A request for 12 bytes with 5
    // waiting copies 5, refills, then copies 7.
    if (windowAt_ == windowEnd_) {
      windowAt_ = windowEnd_ = 0;
      size_t n = 0;
      if (len - *got >= windowSize_) {
        // A payload larger than the window goes straight to its buffer.
        if (ReadFully(static_cast<char*>(buffer) + *got, len - *got, &n) != kWQObjOk)
          return kWQObjIoError;
        filePos_ += static_cast<int64_t>(n);
        *got += n;
        // ReadFully has already gone on to the full length or the end of the file, so another
        // round could add nothing.
        break;
      }
      if (file_->Read(window_.get(), windowSize_, &n).IsError()) return kWQObjIoError;
      if (n == 0) break;
      filePos_ += static_cast<int64_t>(n);
      windowEnd_ = n;
    }
    const size_t part = std::min(len - *got, windowEnd_ - windowAt_);
    std::memcpy(static_cast<char*>(buffer) + *got, window_.get() + windowAt_, part);
    windowAt_ += part;
    *got += part;
  }
  return kWQObjOk;
}

// Call it after the header was taken and before the payload, since it measures from the current
// position.
int WQMessageBaseFileHandler::PayloadFits(uint32_t length, bool& fits) {
  int64_t at = 0;
  if (!readAhead_) {
    if (file_->Size(knownSize_).IsError() || file_->Seek(0, SEEK_CUR, &at).IsError())
      return kWQObjIoError;
    fits = static_cast<int64_t>(length) <= knownSize_ - at;
    return kWQObjOk;
  }
  at = filePos_ - static_cast<int64_t>(windowEnd_ - windowAt_);
  // A yes may rest on the remembered size. Should the file have shrunk since, Take returns fewer
  // bytes and GetObjectFromFile reports the record as damaged.
  fits = knownSize_ >= 0 && static_cast<int64_t>(length) <= knownSize_ - at;
  if (fits) return kWQObjOk;
  // The file may have grown: with 1000 remembered, position 990 and length 50 the first answer is
  // no, but a new size of 1100 turns it into yes.
  if (file_->Size(knownSize_).IsError()) return kWQObjIoError;
  fits = static_cast<int64_t>(length) <= knownSize_ - at;
  return kWQObjOk;
}

int WQMessageBaseFileHandler::GetObjectFromFile(WQMessageBase*& message) {
  message = nullptr;
  if (!file_ || !file_->IsValid()) return kWQObjNoFile;
  char header[kHeaderBytes];
  size_t got = 0;
  if (Take(header, sizeof(header), &got) != kWQObjOk) return kWQObjIoError;
  // No byte at all is the clean end; 1 to 11 bytes are a header cut short and count as damaged.
  if (got == 0) return kWQObjEnd;
  if (got < sizeof(header) || std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
    return kWQObjDamaged;
  }
  uint32_t length = GetUint32(header + 4);
  if (length > kWQMaxObjectBytes) return kWQObjDamaged;
  // A length past the file's end is a record cut short (or a damaged
  // length): told without making room for it first.
  bool fits = false;
  if (PayloadFits(length, fits) != kWQObjOk) return kWQObjIoError;
  if (!fits) return kWQObjDamaged;
  payload_.resize(length);
  if (Take(payload_.data(), length, &got) != kWQObjOk) return kWQObjIoError;
  // The checksum is computed only when the payload arrived whole.
  if (got < length || RecordCrc(header + 4, payload_.data(), length) != GetUint32(header + 8)) {
    return kWQObjDamaged;
  }
  message = XMLDecoder::unSerialize(payload_);
  // An undecodable record has been read to its end, so the next call goes on with the record
  // behind it. After kWQObjDamaged the position may be inside the record, so the caller needs its
  // start offset for FindNextRecord.
  return message ? kWQObjOk : kWQObjUndecodable;
}

// Serialises the whole message just to measure it, with the same limits as AddObjectToFile; a
// payload of 100 bytes gives 112.
int64_t WQMessageBaseFileHandler::RecordBytes(WQMessageBase& message) {
  std::string payload;
  if (message.serialize(payload, false) != kWQXmlOk || payload.size() > kWQMaxObjectBytes) return -1;
  return static_cast<int64_t>(kHeaderBytes + payload.size());
}

int WQMessageBaseFileHandler::CountFrames(int64_t at, int64_t end, int64_t& frames) {
  frames = 0;
  if (!file_ || !file_->IsValid() || readAhead_) return kWQObjNoFile;
  if (at < 0 || end < at) return kWQObjIoError;
  char header[kHeaderBytes];
  while (at + static_cast<int64_t>(kHeaderBytes) <= end) {
    size_t got = 0;
    if (file_->Seek(at, SEEK_SET).IsError() || ReadFully(header, sizeof(header), &got) != kWQObjOk ||
        got != sizeof(header)) {
      return kWQObjIoError;
    }
    if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) break;
    // Added in 64 bits, so even the largest 32-bit length cannot wrap and send the walk backwards.
    const int64_t next = at + static_cast<int64_t>(kHeaderBytes) + GetUint32(header + 4);
    if (next > end) break;
    at = next;
    ++frames;
  }
  // From 0 to 200 with one frame of 112 bytes and then no magic, the chain stops at 112 and the
  // result is 2. A chain ending exactly at end adds nothing.
  if (at < end) ++frames;
  return kWQObjOk;
}

int WQMessageBaseFileHandler::FindNextRecord(int64_t at, int64_t& next, bool& cutShort) {
  next = -1;
  cutShort = false;
  if (!file_ || !file_->IsValid() || readAhead_) return kWQObjNoFile;
  int64_t size = 0;
  if (file_->Size(size).IsError() || at < 0 || at > size) return kWQObjIoError;
  // Holds everything from at to the end of the file in memory.
  std::string rest(static_cast<size_t>(size - at), '\0');
  size_t got = 0;
  if (file_->Seek(at, SEEK_SET).IsError() ||
      ReadFully(rest.data(), rest.size(), &got) != kWQObjOk || got != rest.size()) {
    return kWQObjIoError;
  }
  // Starts at 1 to pass over the damaged record's own magic, and goes byte by byte because that
  // record's length cannot be relied on.
  for (size_t i = 1; i + kHeaderBytes <= rest.size(); ++i) {
    if (std::memcmp(rest.data() + i, kMagic, sizeof(kMagic)) != 0) continue;
    const uint32_t length = GetUint32(rest.data() + i + 4);
    // The loop condition keeps the subtraction from wrapping. This test must precede the checksum,
    // which would otherwise read past the buffer.
    if (length > kWQMaxObjectBytes || length > rest.size() - i - kHeaderBytes) continue;
    // Rules out the four magic letters merely occurring inside a payload.
    if (RecordCrc(rest.data() + i + 4, rest.data() + i + kHeaderBytes, length) !=
        GetUint32(rest.data() + i + 8)) {
      continue;
    }
    next = at + static_cast<int64_t>(i);
    if (file_->Seek(next, SEEK_SET).IsError()) return kWQObjIoError;
    return kWQObjOk;
  }
  // Torn: what is there is the start of a frame whose end lies past the
  // file's end.
  const size_t magicBytes = std::min(rest.size(), sizeof(kMagic));
  // Fewer than four bytes are compared as far as they go, so a file ending in "WQ" counts as cut
  // short.
  if (!rest.empty() && std::memcmp(rest.data(), kMagic, magicBytes) == 0) {
    if (rest.size() < kHeaderBytes) {
      cutShort = true;
    } else {
      const uint32_t length = GetUint32(rest.data() + 4);
      // With 80 bytes left and a length of 100, only 68 payload bytes are there, so the record is
      // cut short. A length above the limit counts as damage instead.
      cutShort = length <= kWQMaxObjectBytes && length > rest.size() - kHeaderBytes;
    }
  }
  (void)file_->Seek(size, SEEK_SET);
  return kWQObjEnd;
}
