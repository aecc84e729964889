// Impersonation for network paths: which paths are network paths, the
// refusal of this platform's logon, and a logon that succeeds (a subclass):
// the directory of a file is the cached target, the credentials come from
// the machine's owner-only registry and the password reaches no log line.
#include <sys/stat.h>

#include "runtime/ev_debug.h"
#include "runtime/log_writer.h"
#include "sqlcommon/imitator.h"
#include "testsupport/site_fixture.h"

namespace {

// The registry values are keyed by this exact text plus a suffix, so a target that differed from
// it would find no credentials.
const std::string kShareDir = "\\\\srv\\share\\dir";

// Stands in for a platform whose logon works. It overrides the overload that performs the logon,
// while the tests call the two-argument one, so the path handling, credential lookup and caching
// of the base class still run.
class AcceptingImitator : public Imitator {
 public:
  using Imitator::Impersonate;
  bool Impersonate(const std::string& path, const std::string& user, const std::string& password,
                   bool) override {
    // Counting the calls lets a test tell a cached target from a second logon.
    ++logons;
    lastPath = path;
    lastUser = user;
    lastPassword = password;
    return true;
  }
  int logons = 0;
  std::string lastPath, lastUser, lastPassword;
};

class ImitatorTest : public testsupport::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // User and password are two separate registry values, told apart by the suffix after the
    // directory.
    SetMachineRegistry("MountPathCredentials", kShareDir + "|User", "bob");
    SetMachineRegistry("MountPathCredentials", kShareDir + "|Password", "pw-secret");
    // Raised so that debug output is part of what the tap can collect when the log is searched for
    // the password. The level is static, so TearDown sets it back.
    EvDebug::SetDebugLevel(2);
  }
  void TearDown() override {
    EvDebug::SetDebugLevel(0);
    SiteFixture::TearDown();
  }
  LogWriterTap tap_;
};

TEST_F(ImitatorTest, NetworkPaths) {
  // Leading blanks do not stop a path from being a network path and a bare server name is enough,
  // but a pipe path and the one-letter name in the table are not.
  struct Case {
    const char* path;
    bool unc;
  } cases[] = {{"/mnt/share/dir", false}, {"  \\\\srv\\share", true}, {"\\\\a", false},
               {"\\\\.\\pipe\\x", false},  {"", false},                 {"\\\\srv", true}};
  Imitator imitator;
  for (const Case& c : cases) EXPECT_EQ(c.unc, imitator.IsPathUNC(c.path)) << "[" << c.path << "]";
}

TEST_F(ImitatorTest, ThisPlatformRefusesEveryLogon) {
  Imitator imitator;
  // A local path needs no logon, so it succeeds even where every logon is refused.
  EXPECT_FALSE(imitator.Impersonate("/mnt/share/dir", false).IsError());
  CZuError withCredentials = imitator.Impersonate(kShareDir, false);
  EXPECT_EQ(0x558, FXErrorUtil::GetErrNo(withCredentials));
  // No credentials are recorded for this path. The caller gets the same error number as for a
  // refused logon, and the log line is what tells the two apart.
  CZuError without = imitator.Impersonate("\\\\other\\share", false);
  EXPECT_EQ(0x558, FXErrorUtil::GetErrNo(without));
  EXPECT_EQ(1u, tap_.Count("INFO: Failed to get credential details for the path: \\\\other\\share"));
  // Failed logons leave nothing in the cache.
  EXPECT_EQ(0u, imitator.CachedTargets());
}

TEST_F(ImitatorTest, ASuccessfulLogonIsCachedForTheFilesDirectory) {
  AcceptingImitator imitator;
  // With true the path names a file and its directory becomes the target; with false, as further
  // down, the path is the target itself. Both calls therefore arrive at the same cache entry.
  ASSERT_FALSE(imitator.Impersonate(kShareDir + "\\log_backup_1.bak", true).IsError());
  EXPECT_EQ(kShareDir, imitator.lastPath);
  EXPECT_EQ("bob", imitator.lastUser);
  EXPECT_EQ("pw-secret", imitator.lastPassword);
  EXPECT_EQ(1u, imitator.CachedTargets());
  ASSERT_FALSE(imitator.Impersonate(kShareDir, false).IsError());
  EXPECT_EQ(1, imitator.logons) << "a cached target was logged on again";
  for (const auto& line : tap_.Lines()) {
    EXPECT_EQ(std::string::npos, line.text.find("pw-secret")) << line.text;
  }
}

TEST_F(ImitatorTest, CredentialsInARegistryOthersMayReadAreNotUsed) {
  // Mode 0640 lets the group read the file. The credentials are still in it, so the refusal comes
  // from the mode alone, and the logon is not even tried.
  ASSERT_EQ(0, ::chmod((MachineDir() + "/registry.ini").c_str(), 0640));
  AcceptingImitator imitator;
  EXPECT_EQ(0x558, FXErrorUtil::GetErrNo(imitator.Impersonate(kShareDir, false)));
  EXPECT_EQ(0, imitator.logons);
}

}  // namespace
