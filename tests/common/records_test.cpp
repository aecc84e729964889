/*
 * Checks small record types that other code sorts, uses as map keys, copies or passes on. The
 * ordering tests pin which fields decide and that text is compared byte by byte; the copy tests
 * pin which fields survive. The remaining ones cover default values, the zeroed request record,
 * the bit and checksum helpers, and the ownership of cached server lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/collect_file_info.h"
#include "common/connection_param.h"
#include "common/cp_summary.h"
#include "common/db_keys.h"
#include "common/ordering_keys.h"
#include "common/set_bit.h"
#include "indexutils/idx_db_info_cache.h"
#include "network/filexfer_request.h"
#include "network/net_pool_id.h"
#include "network/tx_network.h"

namespace {

struct DbIdCase {
  I2::db_id_t a;
  I2::db_id_t b;
  bool less;
};

TEST(DbIdTest, OrdersByFirstThenSecond) {
  // The second part counts only when the first parts are equal. An equal pair is not less, as
  // sorting and maps require.
  const DbIdCase cases[] = {
      {{"a", "b"}, {"a", "c"}, true},
      {{"a", "c"}, {"a", "b"}, false},
      {{"a", "z"}, {"b", "a"}, true},
      {{"b", "a"}, {"a", "z"}, false},
      {{"a", "b"}, {"a", "b"}, false},
      {{"", "x"}, {"a", ""}, true},
      {{"B", "x"}, {"a", "x"}, true},  // byte-wise: upper case first
  };
  for (const DbIdCase& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << c.a.toString() << " < " << c.b.toString();
  }
}

TEST(DbIdTest, TextFormJoinsWithOneColonUnescaped) {
  EXPECT_EQ(I2::db_id_t("bs", "db").toString(), "bs:db");
  EXPECT_EQ(I2::db_id_t("", "").toString(), ":");
  // Colons in the parts are not escaped, so the text cannot be split back without doubt: "b" with
  // "s:d:b" would give the same.
  EXPECT_EQ(I2::db_id_t("b:s", "d:b").toString(), "b:s:d:b");
  EXPECT_EQ(I2::Utils::FormBackupSetAndDbName("bs", "db"), "bs:db");
  EXPECT_EQ(I2::Utils::FormBackupSetAndDbName("b:s", "d:b"), "b:s:d:b");
}

TEST(DbIdentifierTest, MapKeyIgnoresId1Id5Id6AndKind) {
  std::map<I2::DbIdentifier, int> byDb;
  I2::DbIdentifier first("setA", "db", "x", "y");
  I2::DbIdentifier second("setB", "db", "x", "y");
  second.id5 = "other";
  second.id6 = "other";
  second.kind = 7;
  byDb[first] = 1;
  // Finds the entry made for first, since the fields that differ do not take part in the order.
  // The value becomes 2, while the map keeps the key it already had.
  byDb[second] = 2;
  ASSERT_EQ(byDb.size(), 1u);
  EXPECT_EQ(byDb.begin()->second, 2);

  // id2, then id3, then id4 decide.
  EXPECT_TRUE(I2::DbIdentifier("z", "a", "z", "z") < I2::DbIdentifier("a", "b", "a", "a"));
  EXPECT_TRUE(I2::DbIdentifier("", "a", "a", "z") < I2::DbIdentifier("", "a", "b", "a"));
  EXPECT_TRUE(I2::DbIdentifier("", "a", "a", "a") < I2::DbIdentifier("", "a", "a", "b"));
}

TEST(CollectFileInfoTest, SortsByPathByteWise) {
  std::vector<I2::DbLogsBkpCollectFileInfo> files = {
      {"/sweep/collecttot9.txf", "/sweep", 0, 9},
      {"/sweep/collecttot10.txf", "/sweep", 0, 10},
      {"/sweep/collecttot1.txf", "/sweep", 0, 1},
  };
  // The order is that of the text, not of the numbers: '1' comes before '9', so 10 precedes 9, and
  // '.' comes before '0', so 1 precedes 10.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files[0].number, 1);
  EXPECT_EQ(files[1].number, 10);
  EXPECT_EQ(files[2].number, 9);
}

TEST(CollectFileInfoTest, ConstructorsLeaveTheSameDefaults) {
  // One record from each constructor, so a default set in just one of them would show.
  const I2::DbLogsBkpCollectFileInfo records[] = {
      I2::DbLogsBkpCollectFileInfo(),
      I2::DbLogsBkpCollectFileInfo("/s/collecttot3.txf", "/s", 42, 3),
  };
  for (const auto& record : records) {
    EXPECT_FALSE(record.backupDone);
    EXPECT_EQ(record.phase, 2);
    EXPECT_EQ(record.scanHandler, nullptr);
  }
  EXPECT_EQ(records[1].restartOffset, 42);
  EXPECT_EQ(records[1].sweepPath, "/s");
}

TEST(ConnectionParamTest, CopyKeepsOnlyTheFieldsOfItsMode) {
  // Made-up addresses that are compared but not dereferenced, so no real network objects are
  // needed here.
  auto* network = reinterpret_cast<CTxNetwork*>(0x1000);
  auto* server = reinterpret_cast<CTxNetworkServer*>(0x2000);

  I2::ConnectionParam session(network, server, 77);
  // Set by hand to show that the copy constructor drops it; the assignment further down carries it
  // over.
  session.targetHost = "stray";  // not part of session mode
  I2::ConnectionParam sessionCopy(session);
  EXPECT_TRUE(sessionCopy.useGivenSession);
  EXPECT_EQ(sessionCopy.network, network);
  EXPECT_EQ(sessionCopy.server, server);
  EXPECT_EQ(sessionCopy.sessionHandle, 77);
  EXPECT_EQ(sessionCopy.targetHost, "");

  I2::ConnectionParam pool("host", "LogManager", "client", "target");
  pool.network = network;  // not part of pool mode
  I2::ConnectionParam poolCopy(pool);
  EXPECT_FALSE(poolCopy.useGivenSession);
  EXPECT_EQ(poolCopy.targetHost, "host");
  EXPECT_EQ(poolCopy.serviceName, "LogManager");
  EXPECT_EQ(poolCopy.clientName, "client");
  EXPECT_EQ(poolCopy.targetClient, "target");
  EXPECT_EQ(poolCopy.network, nullptr);

  // Assignment copies everything, whatever the mode.
  I2::ConnectionParam assigned;
  assigned = pool;
  EXPECT_EQ(assigned.network, network);
  EXPECT_EQ(assigned.targetHost, "host");
  assigned = session;
  EXPECT_TRUE(assigned.useGivenSession);
  EXPECT_EQ(assigned.targetHost, "stray");
  EXPECT_EQ(assigned.sessionHandle, 77);
}

TEST(ConnectionParamTest, TextNamesThePoolTargetOrTheSession) {
  EXPECT_EQ(I2::ConnectionParam("h", "s", "client", "target").ToString(), "h : s");
  // A real object this time, as the text comes from its connection string. Without a network the
  // text is empty.
  CTxNetwork network;
  EXPECT_EQ(I2::ConnectionParam(&network, nullptr, 5).ToString(), network.GetConnectionStr());
  EXPECT_EQ(I2::ConnectionParam(nullptr, nullptr, 5).ToString(), "");
}

TEST(NetPoolIdTest, EqualOnlyWhenHostAndServiceAreEqual) {
  I2::NetworkUtils::NetPoolId id("h", "s");
  EXPECT_TRUE(id == I2::NetworkUtils::NetPoolId("h", "s"));
  EXPECT_FALSE(id == I2::NetworkUtils::NetPoolId("h", "t"));
  EXPECT_FALSE(id == I2::NetworkUtils::NetPoolId("g", "s"));
}

TEST(FilexferRequestTest, FreshRecordIsAllZeroBytes) {
  // Fill the storage first so the test sees what the constructor wrote.
  alignas(txsFilexferRequest) unsigned char storage[sizeof(txsFilexferRequest)];
  std::memset(storage, 0xAB, sizeof storage);
  // Placement new builds the record in the filled storage, so a byte the constructor skipped would
  // still be AB.
  auto* request = new (storage) txsFilexferRequest();
  EXPECT_EQ(sizeof(*request), 3120u);
  // Goes over the raw bytes, so gaps between the fields must be zero as well.
  EXPECT_TRUE(std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; }));
  // An object made by placement new is not destroyed on its own; the storage is a local array and
  // needs no delete.
  request->~txsFilexferRequest();
}

TEST(SetBitTest, SetsOneBitAndKeepsTheRest) {
  unsigned int flags = 0x1;
  // Bit 4 is 0x10, so 0x1 becomes 0x11, and bit 31 then adds 0x80000000. Setting bit 0 again at
  // the end changes nothing, because the bit is set and not toggled.
  I2::Utils::SetBit<unsigned int>(flags, 4);
  EXPECT_EQ(flags, 0x11u);
  I2::Utils::SetBit<unsigned int>(flags, 31);
  EXPECT_EQ(flags, 0x80000011u);
  I2::Utils::SetBit<unsigned int>(flags, 0);
  EXPECT_EQ(flags, 0x80000011u);
}

TEST(OrderingKeysTest, ChecksumShiftedRightByOneBit) {
  // Check values of the CRC-64 (xz) and CRC-32 (zlib) of "123456789".
  EXPECT_EQ(I2::Utils::OrderingKey64("123456789"), 0x995DC9BBDF1939FAull >> 1);
  // The shift clears the top bit, so the key also fits a signed type without turning negative:
  // 0xCBF43926 becomes 0x65FA1C93.
  EXPECT_EQ(I2::Utils::OrderingKey32("123456789"), 0xCBF43926u >> 1);
  EXPECT_EQ(I2::Utils::OrderingKey64(""), 0u);
}

TEST(SharedRecordsTest, CheckpointSummaryAndServerCacheHoldTheirParts) {
  I2::cp_summary_t summary;
  EXPECT_EQ(summary.status.getModule(), 48u);
  EXPECT_EQ(summary.status.getNumber(), 108u);
  EXPECT_EQ(summary.value, 0);

  // An empty entry is skipped and the others are freed when the cache goes
  // (the address-sanitizer build reports a leak or a bad free).
  I2::Utils::IdxDbInfoCache cache;
  // A null entry still counts towards the size and must do no harm when the cache is destroyed.
  cache.databases["bs:empty"] = nullptr;
  auto servers = std::make_unique<I2::Utils::DbToSrvrCache_t>();
  servers->servers["db"].servers.push_back({"host1", {static_cast<App::IdxDbEngineType>(1)}});
  // The cache takes over ownership here, and servers is empty afterwards.
  cache.databases["bs:db"] = std::move(servers);
  EXPECT_EQ(cache.databases.size(), 2u);
}

}  // namespace
