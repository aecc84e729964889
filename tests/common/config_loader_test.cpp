/*
 * Checks how ConfigLoader reads a property into a variable that already holds a preset. The
 * fixture writes registry values, and GetProperty looks them up in the section "Indexing". A value
 * that is found and fits replaces the preset; otherwise the preset stays and the returned error
 * tells an absent key (2) from an unusable value (13).
 */
#include "indexutils/config_loader.h"

#include <gtest/gtest.h>

#include <string>

#include "common/config_keys.h"
#include "testsupport/site_fixture.h"

namespace {

class ConfigLoaderTest : public testsupport::SiteFixture {
 protected:
  // Reads key as an int over the preset, the way every reader does.
  int ReadInt(const char* key, int preset, CZuError* result = nullptr) {
    // Starting from the preset lets a test see whether GetProperty wrote to the variable at all.
    int value = preset;
    CZuError err = I2::Utils::ConfigLoader().GetProperty(key, "", value);
    if (result != nullptr) *result = err;
    return value;
  }
};

TEST_F(ConfigLoaderTest, AbsentKeyLeavesThePresetForIntAndString) {
  SetRegistry("MSSQLAgent", CONFIGID_LOGMANAGER_MAX_WORKER_THREADS, "8");  // wrong section
  CZuError err;
  EXPECT_EQ(ReadInt(CONFIGID_LOGMANAGER_MAX_WORKER_THREADS, 100, &err), 100);
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 2);

  std::string path = "preset";
  err = I2::Utils::ConfigLoader().GetProperty(CONFIGID_CUSTOM_COLLECT_ZIP_PATH, "client1", path);
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(path, "preset");
}

TEST_F(ConfigLoaderTest, PresentKeyOverwritesThePreset) {
  SetRegistry("Indexing", CONFIGID_LOGMANAGER_MAX_WORKER_THREADS, "8");
  // A negative number comes back as it stands, -5, and is not raised to 0 or replaced by the
  // preset.
  SetRegistry("Indexing", CONFIGID_LM_INACTIVITY_TIMEOUT_SECS, "-5");
  SetRegistry("Indexing", CONFIGID_CUSTOM_COLLECT_ZIP_PATH, "/zips");
  CZuError err;
  EXPECT_EQ(ReadInt(CONFIGID_LOGMANAGER_MAX_WORKER_THREADS, 100, &err), 8);
  EXPECT_FALSE(err.IsError());
  EXPECT_EQ(ReadInt(CONFIGID_LM_INACTIVITY_TIMEOUT_SECS, 1200), -5);

  // The client qualifier does not move the lookup away from "Indexing".
  std::string path;
  err = I2::Utils::ConfigLoader().GetProperty(CONFIGID_CUSTOM_COLLECT_ZIP_PATH, "client1", path);
  EXPECT_FALSE(err.IsError());
  EXPECT_EQ(path, "/zips");
}

TEST_F(ConfigLoaderTest, ValueOfTheWrongKindLeavesThePresetAndFails) {
  // "on" is text where an int is read, so the lookup finds the key but the preset 1 stays.
  SetRegistry("Indexing", CONFIGID_ENABLE_RFC_ARCHIVING, "on");
  CZuError err;
  EXPECT_EQ(ReadInt(CONFIGID_ENABLE_RFC_ARCHIVING, 1, &err), 1);
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), 13);
}

}  // namespace
