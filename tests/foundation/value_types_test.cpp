/*
 * Checks small value and owner types: time stamps and the intervals between them, a holder that
 * closes its FILE stream, and running CRC-32 and CRC-64 sums. The stream test watches the far end
 * of a pipe to learn when a stream was closed. The CRC tests compare one-shot, piecewise and
 * bit-by-bit results, which must all agree for the same bytes.
 */
#include "foundation/auto_fileptr.h"
#include "foundation/crc.h"
#include "foundation/time_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace {

TEST(TimeStampTest, FromUnixTime) {
  // A second is 10,000,000 ticks, counted from an offset of 116444736000000000, so second 1 gives
  // 116444736010000000. Second 0 is the exception and maps to zero ticks.
  const struct {
    int64_t seconds;
    int64_t ticks;
  } cases[] = {
      {0, 0},
      {1, 116444736010000000LL},
      {-1, 116444735990000000LL},
      {1700000000, 133444736000000000LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(CTimeStamp::FromUnixTime(c.seconds).Ticks(), c.ticks);
  }
}

TEST(TimeStampTest, IntervalBetweenStamps) {
  // Since second 0 is the zero stamp, this difference is the whole offset plus one second, not one
  // second.
  CTimeInterval sinceZero = CTimeStamp::FromUnixTime(1) - CTimeStamp::FromUnixTime(0);
  EXPECT_EQ(sinceZero.Ticks(), 116444736010000000LL);
  EXPECT_DOUBLE_EQ(sinceZero.AsSeconds(), 11644473601.0);
  CTimeInterval back = CTimeStamp::FromUnixTime(100) - CTimeStamp::FromUnixTime(250);
  EXPECT_DOUBLE_EQ(back.AsSeconds(), -150.0);
  EXPECT_DOUBLE_EQ(CTimeInterval(5000000).AsSeconds(), 0.5);
}

// A stream on the write end of a pipe: closing the stream shows as end of
// file on the read end.
class PipeStream {
 public:
  PipeStream() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    readFd_ = fds[0];
    stream_ = fdopen(fds[1], "w");
  }
  // Closes the read end only; the stream belongs to whoever it is handed to.
  ~PipeStream() { close(readFd_); }
  FILE* stream() const { return stream_; }
  bool WriterClosed() const {
    char c;
    // Nothing is ever written, so read returns 0 once the writer is closed. While it is open the
    // read blocks, and a stream left open hangs the test instead of failing it.
    return read(readFd_, &c, 1) == 0;
  }

 private:
  int readFd_ = -1;
  FILE* stream_ = nullptr;
};

TEST(AutoFilePtrTest, OwnsAndClosesItsStream) {
  auto_fileptr empty;
  EXPECT_EQ(empty.get(), nullptr);
  empty.reset(nullptr);  // nothing to close
  EXPECT_EQ(empty.get(), nullptr);

  PipeStream first;
  PipeStream second;
  {
    auto_fileptr holder;
    holder.reset(first.stream());
    EXPECT_EQ(holder.get(), first.stream());
    // Closing here would leave the holder with a dead pointer, which the next reset would close
    // again.
    holder.reset(first.stream());  // the same stream again stays open
    holder.reset(second.stream());
    EXPECT_TRUE(first.WriterClosed());
    EXPECT_EQ(holder.get(), second.stream());
  }
  EXPECT_TRUE(second.WriterClosed());
}

TEST(CrcTest, CheckValues) {
  const std::string check = "123456789";
  CZuCRC32 crc32;
  EXPECT_EQ(crc32.GetCRC32(), 0u);  // nothing hashed yet
  crc32.UpdateCRC32(check.data(), check.size());
  EXPECT_EQ(crc32.GetCRC32(), 0xCBF43926u);
  EXPECT_EQ(CZuCRC32::Of(check), 0xCBF43926u);

  CZuCRC64 crc64;
  EXPECT_EQ(crc64.GetCRC64(), 0u);
  crc64.UpdateCRC64(check.data(), check.size());
  EXPECT_EQ(crc64.GetCRC64(), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(CZuCRC64::Of(check), 0x995DC9BBDF1939FAull);
}

// Long buffers take the wide (multiply-folding) path: the value is that of
// the plain bit-at-a-time CRC-32, whole or fed in uneven pieces.
TEST(CrcTest, LongBuffersMatchTheBitwiseDefinition) {
  const auto bitwise = [](const std::string& data) {
    uint32_t reg = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
      reg ^= byte;
      // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
      // is applied only when the bit shifted out is 1.
      for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
    }
    return ~reg;
  };
  std::string data(70000, '\0');
  // The i / 7 term keeps the pattern from simply repeating every 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  const uint32_t expected = bitwise(data);
  EXPECT_EQ(CZuCRC32::Of(data), expected);
  CZuCRC32 pieces;
  // Pieces of 1, 4, 13, 40 and so on start at offsets 0, 1, 5, 18, which exercises uneven starts
  // as well as short and long updates.
  for (size_t at = 0, len = 1; at < data.size(); at += len, len = len * 3 + 1)
    pieces.UpdateCRC32(data.data() + at, std::min(len, data.size() - at));
  EXPECT_EQ(pieces.GetCRC32(), expected);
}

TEST(CrcTest, UpdatesInPiecesEqualOneUpdateAndResetStartsOver) {
  const std::string name = "backup stream name/with a longer tail";
  CZuCRC32 crc32;
  CZuCRC64 crc64;
  // Hashed first so that a Reset that leaves anything behind spoils the sums below.
  crc32.UpdateCRC32("junk", 4);
  crc64.UpdateCRC64("junk", 4);
  crc32.Reset();
  crc64.Reset();
  // The 37 characters go in as five pieces of 7 and a last one of 2.
  for (size_t at = 0; at < name.size(); at += 7) {
    size_t len = std::min<size_t>(7, name.size() - at);
    crc32.UpdateCRC32(name.data() + at, len);
    crc64.UpdateCRC64(name.data() + at, len);
  }
  // An empty update, even with a null pointer, must leave the sum unchanged.
  crc32.UpdateCRC32(nullptr, 0);
  crc64.UpdateCRC64(nullptr, 0);
  EXPECT_EQ(crc32.GetCRC32(), CZuCRC32::Of(name));
  EXPECT_EQ(crc64.GetCRC64(), CZuCRC64::Of(name));
  EXPECT_EQ(CZuCRC64::Of(""), 0u);
}

}  // namespace
