/*
 * Pins the configuration key table, its size, some fixed positions and its lack of duplicates, and
 * the exact text of several key constants.
 */
#include "common/config_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ConfigKeysTest, TableHoldsTheKeysInOrderWithoutDuplicates) {
  auto keys = I2::Utils::ConfigKeyTable();
  // A key added or removed changes this count and may shift the positions checked below.
  ASSERT_EQ(keys.size(), 163u);
  EXPECT_STREQ(keys.front(), "UPLOAD_RETRY_INTERVAL");
  EXPECT_STREQ(keys[1], "MAX_UPLOADERS");
  EXPECT_STREQ(keys[121], "LM_INACTIVITY_TIMEOUT_SECS");
  EXPECT_STREQ(keys.back(), "ACL_BACKWARD_COMPATIBILITY");
  EXPECT_STREQ(DUMMY_LAST_CONFIG_KEY, "DUMMY_LAST_CONFIG_KEY");

  // Holds strings and not pointers, so two entries with equal text count as duplicates.
  std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size());
  EXPECT_EQ(distinct.count(DUMMY_LAST_CONFIG_KEY), 0u);
}

TEST(ConfigKeysTest, ConstantsHoldTheirOwnNames) {
  // The typo in the key text is the registry's own spelling.
  EXPECT_STREQ(CONFIGID_CLEANUP_LOG_RENTENTION, "CLEANUP_LOG_RENTENTION");
  EXPECT_STREQ(CONFIGID_DISABLE_INDEX_SERVER, "DISABLE_INDEX_SERVER");
  // Compares pointers, not text, so the table must hold the constant itself.
  EXPECT_EQ(I2::Utils::ConfigKeyTable()[1], CONFIGID_MAX_UPLOADERS);
  EXPECT_STREQ(vmFatalError, "**FatalError**");
  EXPECT_STREQ(JMBackupOptypeListForBLR, "4, 14, 18, 30, 43, 59, 60, 65");
}

}  // namespace
