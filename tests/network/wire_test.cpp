// The wire format (frames, the transfer record), mangled host names and the
// endpoint files: pure pieces, no sessions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "net_settings.h"
#include "net_test_support.h"
#include "network/endpoints.h"
#include "network/host_names.h"

using netimpl::Frame;
using netimpl::FrameReader;
using netimpl::FrameType;

namespace {

// Pins down formats that both ends must agree on: frame headers and transfer records byte by byte,
// mangled host names, and the text of endpoint files. Encoders are checked against literal bytes,
// and what they produce is then read back through the decoders. Malformed input is built by hand,
// with Header supplying frame headers whose length and type need not fit what follows. The
// endpoint tests work on files under a test root, and the last of them also starts a real server.
std::string Header(uint32_t length, uint8_t type) {
  std::string h(5, '\0');
  // The highest byte goes first, each cast keeping the low eight bits: 70000 is 0x00011170 and
  // becomes 00 01 11 70.
  h[0] = static_cast<char>(length >> 24);
  h[1] = static_cast<char>(length >> 16);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length);
  h[4] = static_cast<char>(type);
  return h;
}

TEST(WireTest, RecordTravelsBigEndianAtItsFixedOffsets) {
  txsFilexferRequest record;
  std::strcpy(record.fileName, "a.log");
  std::strcpy(record.destPath, "/x/y");
  // Eight different bytes, so any swap in the byte order shows.
  record.value64a = 0x0102030405060708ull;
  record.option1 = 1;
  record.option2 = -2;
  record.transferOption = 16;
  record.value32 = 0xA1B2C3D4u;
  std::string bytes = netimpl::EncodeRecord(record);
  ASSERT_EQ(bytes.size(), 3120u);
  // The explicit length keeps the zero byte in the expected string; without it the literal would
  // end at the g.
  EXPECT_EQ(bytes.substr(0, 6), std::string("a.log\0", 6));
  EXPECT_EQ(bytes.substr(1024, 5), std::string("/x/y\0", 5));
  EXPECT_EQ(bytes.substr(2048, 8), std::string("\1\2\3\4\5\6\7\x8", 8));
  EXPECT_EQ(bytes.substr(2056, 4), std::string("\0\0\0\1", 4));
  // Minus two in two's complement: 0xFFFFFFFE.
  EXPECT_EQ(bytes.substr(2060, 4), std::string("\xff\xff\xff\xfe", 4));
  EXPECT_EQ(bytes.substr(2064, 4), std::string("\0\0\0\x10", 4));
  EXPECT_EQ(bytes.substr(3112, 4), std::string("\xA1\xB2\xC3\xD4", 4));
  EXPECT_EQ(bytes.substr(3092, 4), std::string(4, '\0'));  // padding

  txsFilexferRequest back;
  netimpl::DecodeRecord(bytes.data(), back);
  // memcmp also takes in the fields not set above, which a comparison by name would leave out.
  EXPECT_EQ(std::memcmp(&back, &record, sizeof record), 0);
}

TEST(WireTest, DecodedTextsAreAlwaysTerminated) {
  // No field holds a zero byte, so the decoder has to place one in the last byte of each text,
  // which leaves 1023 characters of the 1024.
  std::string bytes(3120, 'z');
  txsFilexferRequest record;
  netimpl::DecodeRecord(bytes.data(), record);
  EXPECT_EQ(std::strlen(record.fileName), 1023u);
  EXPECT_EQ(std::strlen(record.destPath), 1023u);
  EXPECT_EQ(record.extra[1023], '\0');
}

TEST(WireTest, ReaderCutsAStreamFedByteByByte) {
  std::string stream = netimpl::MakeFrame(FrameType::kMessage, "<x/>") +
                       netimpl::MakeFrame(FrameType::kClose, "") +
                       netimpl::MakeTransferFrame(FrameType::kFileData, 7, "abc");
  FrameReader reader(1 << 16);
  std::vector<Frame> frames;
  std::string why;
  // One byte per call cuts headers, ids and payloads at every place. An unfinished frame is no
  // error, and Feed appends, since a single vector collects the frames of all calls.
  for (char c : stream) ASSERT_TRUE(reader.Feed(&c, 1, frames, why)) << why;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "<x/>");
  EXPECT_EQ(frames[1].type, FrameType::kClose);
  EXPECT_EQ(netimpl::TransferIdOf(frames[2]), 7u);
  EXPECT_EQ(netimpl::TransferBodyOf(frames[2]), "abc");
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(WireTest, ReaderRefusesMalformedFramesFromTheirHeader) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The length counts the type byte, so 0 cannot be valid and 1 means an empty payload. The wrong
  // record announces 1 type byte, 8 id bytes and 100 more, where an encoded record has 3120.
  // Several cases stop at the header, so the reader must refuse without waiting for the rest.
  const std::vector<Case> cases = {
      {"over the limit", Header(70000, 1)},
      {"zero length", Header(0, 1)},
      {"unknown type", Header(2, 99) + "x"},
      {"record of the wrong size", Header(1 + 8 + 100, 2)},
      {"close with a payload", Header(2, 7) + "x"},
      {"empty message", Header(1, 1)},
  };
  for (const Case& c : cases) {
    // A new reader for each case, so bytes kept from a refused stream cannot affect the next one.
    FrameReader reader(65536);
    std::vector<Frame> frames;
    std::string why;
    EXPECT_FALSE(reader.Feed(c.bytes.data(), c.bytes.size(), frames, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(WireTest, MangledHostNamesSplitBack) {
  struct Case {
    std::string host, client;
    int a, b;
  };
  // The star separates the fields and the percent sign starts an escape, so names holding either
  // must come back unchanged, even c%2A*, which already looks escaped. The numbers include a
  // negative one and the largest 32-bit int.
  const std::vector<Case> cases = {
      {"client2", "client2", 0, 0},
      {"h*st", "c%2A*", -5, 2147483647},
      {"", "only-client", 1, 2},
      {"100%", "%25", 3, 4},
  };
  for (const Case& c : cases) {
    std::string text = MangleHostName(c.host, c.client, c.a, c.b);
    // Starting from a question mark shows that the empty host of the third case was really stored.
    std::string host = "?", client = "?";
    int a = 0, b = 0;
    ASSERT_FALSE(DemangleHostName(text, host, client, a, b).IsError()) << text;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(client, c.client);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
  std::string host, client;
  // Starting from 9 shows that a plain name sets the number to 0 instead of leaving it alone.
  int a = 9, b = 9;
  ASSERT_FALSE(DemangleHostName("plain", host, client, a, b).IsError());
  EXPECT_EQ(host, "plain");
  EXPECT_EQ(client, "plain");
  EXPECT_EQ(a, 0);
  // In order: nothing at all, too few fields, too many, a number that is none, an empty number,
  // and an escaped letter.
  for (const char* bad : {"", "a*b*1", "a*b*1*2*3", "a*b*x*2", "a*b*1*", "a%41*b*1*2"}) {
    EXPECT_TRUE(DemangleHostName(bad, host, client, a, b).IsError()) << bad;
  }
}

// Each host has a folder under Root()/endpoints, with one file per service in it.
class EndpointTest : public nettest::NetTest {};

TEST_F(EndpointTest, PublishLookupWithdraw) {
  ASSERT_FALSE(NetEndpoints::Publish("c2", "Svc", 4321).IsError());
  EXPECT_EQ(nettest::ReadBytes(Root() + "/endpoints/c2/Svc"),
            "127.0.0.1 4321 " + std::to_string(getpid()) + "\n");
  NetEndpoints::Endpoint endpoint;
  ASSERT_FALSE(NetEndpoints::Lookup("c2", "Svc", endpoint).IsError());
  EXPECT_EQ(endpoint.address, "127.0.0.1");
  EXPECT_EQ(endpoint.port, 4321);
  EXPECT_EQ(endpoint.pid, getpid());
  // The published file stands alone, with no temporary beside it.
  EXPECT_EQ(nettest::ListDir(Root() + "/endpoints/c2"), std::vector<std::string>{"Svc"});

  ASSERT_FALSE(NetEndpoints::Withdraw("c2", "Svc").IsError());
  EXPECT_TRUE(NetEndpoints::Lookup("c2", "Svc", endpoint).IsError());
  EXPECT_FALSE(NetEndpoints::Withdraw("c2", "Svc").IsError());  // nothing left: fine
}

TEST_F(EndpointTest, WithdrawLeavesAnotherListenersEndpoint) {
  // The last field is the publisher's process id. 1 is not this process, so Withdraw succeeds but
  // must leave the file.
  WriteSiteFile("endpoints/c2/Svc", "127.0.0.1 4321 1\n");
  ASSERT_FALSE(NetEndpoints::Withdraw("c2", "Svc").IsError());
  NetEndpoints::Endpoint endpoint;
  EXPECT_FALSE(NetEndpoints::Lookup("c2", "Svc", endpoint).IsError());
}

TEST_F(EndpointTest, BadNamesAndBadFilesAreRefused) {
  NetEndpoints::Endpoint endpoint;
  // Host and service become parts of a path, so each name is tried once as a host and once as a
  // service.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_TRUE(NetEndpoints::Publish(name, "Svc", 1).IsError()) << name;
    EXPECT_TRUE(NetEndpoints::Lookup("c2", name, endpoint).IsError()) << name;
  }
  // The faults in order: empty, port 0, no process id, a host name where an address belongs, and a
  // fourth field.
  for (const char* text : {"", "127.0.0.1 0 5", "127.0.0.1 80", "localhost 80 5",
                           "127.0.0.1 80 5 extra"}) {
    WriteSiteFile("endpoints/c2/Svc", text);
    EXPECT_TRUE(NetEndpoints::Lookup("c2", "Svc", endpoint).IsError()) << text;
  }
}

TEST_F(EndpointTest, AnEndpointIsAliveOnlyWhileItsPortListens) {
  // The process id is this running process, so only the port, where nothing listens, can make the
  // endpoint dead.
  NetEndpoints::Endpoint dead{"127.0.0.1", 1, getpid()};
  EXPECT_FALSE(NetEndpoints::IsAlive(dead));
  nettest::RecordingServer server;
  ASSERT_FALSE(server.Server().Start(ClientName(), "Svc").IsError());
  NetEndpoints::Endpoint endpoint;
  // The test published nothing itself: Start did, under the port the server listens on.
  ASSERT_FALSE(NetEndpoints::Lookup(ClientName(), "Svc", endpoint).IsError());
  EXPECT_EQ(endpoint.port, server.Server().Port());
  EXPECT_TRUE(NetEndpoints::IsAlive(endpoint));
  server.Stop();
  // This is the copy read before the stop, so IsAlive has to try the port again and cannot go by
  // the file.
  EXPECT_FALSE(NetEndpoints::IsAlive(endpoint));
  EXPECT_TRUE(NetEndpoints::Lookup(ClientName(), "Svc", endpoint).IsError());  // withdrawn
}

}  // namespace
