// Fuzz target: bytes a peer sends on a session, through the frame reader
// in read pieces of the size the first input byte picks, and every frame it
// yields through the decoding its receiver applies (message class, hello,
// transfer id and body, transfer record, answer code, end count). The frame
// limit is the smallest a site may set, so oversized frames are reachable.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "fuzz_target.h"
#include "net_settings.h"
#include "session_core.h"

namespace {

using netimpl::Frame;
using netimpl::FrameType;

void Decode(const Frame& frame) {
  const std::string& payload = frame.payload;
  switch (frame.type) {
    case FrameType::kMessage:
      (void)netimpl::IsAnswerClass(netimpl::RootElementName(payload));
      if (payload.empty()) lmfuzz::Broken("empty message frame");
      return;
    case FrameType::kHello: {
      std::string client;
      std::string service;
      netimpl::SplitHello(payload, client, service);
      if (client.size() > payload.size()) lmfuzz::Broken("hello client longer than its frame");
      return;
    }
    case FrameType::kClose:
      if (!payload.empty()) lmfuzz::Broken("close frame with a payload");
      return;
    default:
      break;
  }
  if (payload.size() < netimpl::kTransferIdBytes) lmfuzz::Broken("transfer frame without an id");
  (void)netimpl::TransferIdOf(frame);
  const std::string body = netimpl::TransferBodyOf(frame);
  switch (frame.type) {
    case FrameType::kFileRecord: {
      if (body.size() != netimpl::kRecordBytes) lmfuzz::Broken("record frame of a wrong size");
      const bool terminated = netimpl::RecordTextsTerminated(body.data());
      txsFilexferRequest record;
      netimpl::DecodeRecord(body.data(), record);
      if (strnlen(record.fileName, sizeof record.fileName) == sizeof record.fileName ||
          strnlen(record.destPath, sizeof record.destPath) == sizeof record.destPath ||
          strnlen(record.extra, sizeof record.extra) == sizeof record.extra)
        lmfuzz::Broken("decoded record text not terminated");
      if (terminated && std::memcmp(record.fileName, body.data(), strlen(record.fileName)) != 0)
        lmfuzz::Broken("decoded file name differs from the record's");
      return;
    }
    case FrameType::kFileEnd:
      if (body.size() != 8) lmfuzz::Broken("end frame of a wrong size");
      (void)netimpl::ReadU64(body.data());
      return;
    case FrameType::kAnswer:
      if (body.empty()) lmfuzz::Broken("answer frame without a code");
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + static_cast<size_t>(data[0]) * 16;
  netimpl::FrameReader reader(netimpl::kMinMaxFrameBytes);
  std::vector<Frame> frames;
  std::string why;
  size_t fed = 0;
  for (size_t at = 1; at < size; at += piece) {
    const size_t len = std::min(piece, size - at);
    frames.clear();
    const bool ok = reader.Feed(reinterpret_cast<const char*>(data + at), len, frames, why);
    for (const Frame& frame : frames) {
      if (frame.payload.size() + 1 > netimpl::kMinMaxFrameBytes)
        lmfuzz::Broken("frame over the limit accepted");
      fed += netimpl::kFrameHeaderBytes + frame.payload.size();
      Decode(frame);
    }
    if (!ok) {
      if (why.empty()) lmfuzz::Broken("malformed stream without a reason");
      return 0;
    }
    if (fed + reader.Buffered() != at + len - 1) lmfuzz::Broken("bytes lost between frames");
  }
  return 0;
}
