// The one extent-validation rule the archive set-up and the log fetch ask:
// the index setting "ENABLE_BL_EXTENT_VALIDATION" on, a block-level flag
// word (0x40) and an application type that is not a file system.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "indexutils/app_types.h"
#include "testsupport/site_fixture.h"

namespace {

class ExtentValidationRuleTest : public testsupport::SiteFixture {};

TEST_F(ExtentValidationRuleTest, TheSettingTheBlockLevelFlagAndANonFileSystemTypeTogether) {
  struct Case {
    const char* setting;  // "" leaves it unset
    int appType;
    uint32_t flags;
    bool validates;
  };
  const Case cases[] = {
      // Unset first: the cases after it set the value and put it back to "0".
      {"", 22, 0x40, false},      {"1", 22, 0x40, true},    {"1", 137, 0x40, true},
      {"1", 22, 0x41, true},      {"0", 22, 0x40, false},   {"1", 22, 0x8, false},
      {"1", 22, 0x1, false},      {"1", 29, 0x40, false},   {"1", 106, 0x48, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("setting [") + c.setting + "] type " + std::to_string(c.appType) +
                 " flags " + std::to_string(c.flags));
    if (c.setting[0] != '\0') SetRegistry("Indexing", "ENABLE_BL_EXTENT_VALIDATION", c.setting);
    EXPECT_EQ(I2::ShouldPerformExtentValidation(c.appType, c.flags), c.validates);
    if (c.setting[0] != '\0') SetRegistry("Indexing", "ENABLE_BL_EXTENT_VALIDATION", "0");
  }
}

}  // namespace
