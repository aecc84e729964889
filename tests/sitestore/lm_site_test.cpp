// lm-site, run as a program, makes sites that the platform libraries use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "appmgr/data_mover.h"
#include "appmgr/focus.h"
#include "appmgr/platform_info.h"
#include "armgr/armgr_client_api.h"
#include "foundation/path.h"
#include "foundation/site.h"
#include "indexutils/hubvane_call_helper.h"
#include "indexutils/index_db_info_list.h"
#include "indexutils/idx_db_info_cache.h"
#include "indexutils/index_dir_manager.h"
#include "indexutils/job_mgr_sp.h"
#include "messages/message_classes.h"
#include "runtime/process.h"
#include "testsupport/temp_dir.h"

namespace {

// The fixture holds a path under a fresh temporary folder, and nothing exists there until a test
// runs init. Tests change the site by running the real program through Run. They then check the
// result by reading files, by asking openssl and find, or by pointing PlatformSite at the site and
// calling the platform libraries in this process.
class LmSiteTest : public ::testing::Test {
 protected:
  // PlatformSite is process-wide and SiteValue changes it too, so it is cleared here. Otherwise
  // the next test would start out pointed at this test's folder.
  void TearDown() override { PlatformSite::Set("", ""); }

  // Runs lm-site with args; its exit status.
  static int Run(const std::vector<std::string>& args, bool quiet = false) {
    // The program path takes the place of argv[0], so args begins with the subcommand.
    std::vector<std::string> argv{LM_SITE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    TxProcess process;
    std::string message;
    // A return of 0 means the process did not start. Run then gives -1, which matches none of the
    // statuses the tests expect (0, 1 or 2), so the caller's check fails as well.
    if (process.StartProcess(argv, message, quiet ? TxProcess::kQuiet : 0) == 0) {
      ADD_FAILURE() << "lm-site did not start: " << message;
      return -1;
    }
    int exitCode = -1;
    std::string error;
    EXPECT_TRUE(process.WaitForProcessToEnd(exitCode, error, -1)) << error;
    return exitCode;
  }

  // A value of the site's registry.ini.
  static std::string SiteValue(const std::string& site, const std::string& section,
                               const std::string& name) {
    // The site is set with no machine name and stays set after the return. A test that goes on to
    // act as a machine must call PlatformSite::Set again with that name.
    PlatformSite::Set(site, "");
    TXPlatformInfo info;
    std::string value;
    // The result of the call is ignored, so callers judge only by the string that comes back.
    info.getString(section, name, &value);
    return value;
  }

  static bool IsHexKey(const std::string& key) {
    // 64 hex digits spell 32 bytes; a shorter or longer string is no key, whatever its characters.
    if (key.size() != 64) return false;
    for (char c : key) {
      // The cast matters because isxdigit is undefined for negative values, which a plain char can
      // hold.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  static std::string ReadText(const std::string& path) {
    // A file that cannot be opened gives an empty string rather than a failure, so two missing
    // files would compare equal.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // What `find <site> -perm /077 -name '*key*'` lists.
  static std::string OpenKeys(const std::string& site) {
    // The slash in /077 matches a file with any of the group or other bits: 0640 is listed because
    // of its 040 bit, 0600 is not. Callers expect an empty string, meaning every key file is
    // private to its owner.
    return Output("find " + site + " -perm /077 -name '*key*'");
  }

  // The standard output of a shell command ("" when it fails to run).
  static std::string Output(const std::string& command) {
    std::string text;
    // Error output is merged in, so a complaint from find makes OpenKeys non-empty and openssl's
    // reasons reach Verify. The command's exit status is dropped; callers go by the text alone.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    ::pclose(pipe);
    return text;
  }

  // openssl's own verdict on a machine's certificate against the site's
  // authority and revocation list: "OK" when it verifies.
  static std::string Verify(const std::string& site, const std::string& machine) {
    const std::string out =
        Output("openssl verify -x509_strict -purpose sslclient -crl_check -CAfile " + site +
               "/authority.crt -CRLfile " + site + "/revoked.crl " + site + "/machines/" +
               machine + "/machine.crt");
    // Any other verdict is returned whole, so a test can search it for "expired" or "revoked" and
    // a failed comparison prints openssl's reason.
    return out.find(": OK") != std::string::npos ? "OK" : out;
  }

  // Declared before site_, whose initializer calls temp_.Join; members are built in declaration
  // order.
  testsupport::TempDir temp_{"lmsitecmd"};
  const std::string site_ = temp_.Join("site");
};

TEST_F(LmSiteTest, CommandsMakeASiteThePlatformAnswersFrom) {
  ASSERT_EQ(Run({"init", site_, "--time-scale", "0.001"}), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm1"}), 0);
  ASSERT_EQ(Run({"assign", site_, "--backupset", "bs", "--db", "db", "--server", "idx1", "--engine",
                 "2"}),
            0);
  ASSERT_EQ(Run({"job", site_, "--id", "42", "--client", "dm1", "--backupset", "bs", "--running",
                 "--app-type", "3", "--alt-db", "alt", "--attribute", "9"}),
            0);
  ASSERT_EQ(Run({"backupset", site_, "--backupset", "bs", "--alt-db-name", "yes"}), 0);
  ASSERT_EQ(Run({"server-time", site_, "777"}), 0);
  ASSERT_EQ(Run({"transaction-id", site_, "--backupset", "bs", "--db", "db", "--id", "500"}), 0);
  // The machine has to be added first: the same command for an unknown machine ends with status 1,
  // as the "ghost" row further down shows.
  ASSERT_EQ(Run({"set", site_, "Indexing", "LM_IDLE_CHECK_INTVL_SECS", "5", "--machine", "dm1"}),
            0);

  // The folders and the registry.
  struct stat st {};
  ASSERT_EQ(::stat(site_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(CZuPath::IsDirectory(site_ + "/machines/dm1"));
  // A new site has no shared key; machines are identified by certificates, which Verify checks
  // next.
  EXPECT_EQ(SiteValue(site_, "Network", "SiteKey"), "");
  EXPECT_EQ(Verify(site_, "dm1"), "OK");
  EXPECT_EQ(OpenKeys(site_), "");
  EXPECT_TRUE(IsHexKey(SiteValue(site_, "DataBrowse", "SecuredBrowseKey")));
  EXPECT_EQ(SiteValue(site_, "Platform", "TimeScale"), "0.001");
  // Both defaults follow from where lm-site itself lies. For a program at /x/bin/lm-site they are
  // /x/bin/lm-host and /x/lib/liblogmanager.so.
  const std::string binDir = CZuPath::GetParent(LM_SITE_PROGRAM);
  EXPECT_EQ(SiteValue(site_, "OnDemand", "HostProgram"), binDir + "/lm-host");
  EXPECT_EQ(SiteValue(site_, "OnDemand", "ServiceLibrary"),
            CZuPath::GetParent(binDir) + "/lib/liblogmanager.so");

  // The platform, playing dm1, answers from what the commands stored.
  PlatformSite::Set(site_, "dm1");
  TXPlatformInfo info;
  int interval = 0;
  // Here a nonzero return means the value was found, unlike getHubvaneTime below, where 0 is
  // success.
  EXPECT_NE(info.getRegInt("Indexing", "LM_IDLE_CHECK_INTVL_SECS", &interval), 0);
  EXPECT_EQ(interval, 5);

  std::vector<I2::Utils::IdxSrvrInfo> servers;
  // The cache is a single instance for the whole process, so it is cleared to make the next call
  // answer from this site.
  ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()->ClearCache("bs").IsError());
  ASSERT_FALSE(I2::Utils::IdxDbInfoCache::Instance()
                   ->FetchOrSetIdxSrvrForDb("db", "bs", 0, "dm1", servers)
                   .IsError());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].serverName, "idx1");
  EXPECT_EQ(servers[0].engineTypes, (std::vector<App::IdxDbEngineType>{App::IdxDbEngineType(2)}));

  bool altName = false;
  ASSERT_FALSE(
      I2::Utils::HubvaneCallHelper::Instance()->UseAltDbName("bs", altName, true).IsError());
  EXPECT_TRUE(altName);

  JobManager::GetRunningJobsForDmReq query;
  query.getObjectAccessor(true, true, 1, 1, query.getTagID(), 0xb0ef19, 18, 4)
      ->setstring(1, 1, "dm1", TxEntities::ClientEntity::kTag, 0xb304f6);
  WQMessageBase* answer = nullptr;
  ASSERT_FALSE(I2::Utils::ExecuteJobMgrSP(JobManager::GetRunningJobsForDmResp::kTag, query, answer)
                   .IsError());
  // The call hands back a raw pointer; the unique_ptr frees the answer when the test ends,
  // including when a later assertion returns early.
  std::unique_ptr<WQMessageBase> owned(answer);
  auto& jobs = answer->getlistobject(1, 1, answer->getTagID(), 0x2e7549, true);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].getint64(1, JobManager::RunningJobInfo::kTag, 0x9a9b8), 42);

  App::GetIndexDBInfo known;
  // The same message carries the question and the answer: the record goes in with zeros and comes
  // back with transaction id 500 and known set to 1.
  I2::Utils::WriteIndexDbInfoList(known, {{"bs", "db", 0, 0}});
  ASSERT_FALSE(I2::Utils::HubvaneCallHelper::Instance()->QueryIndexDBInfo(known).IsError());
  const auto records = I2::Utils::ReadIndexDbInfoList(known);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].transactionId, 500);
  EXPECT_EQ(records[0].known, 1);

  unsigned long serverTime = 0;
  EXPECT_EQ(ArMgrClientAPI::getHubvaneTime(serverTime), 0);
  // The stored time comes back exactly, untouched by the 0.001 time scale given to init.
  EXPECT_EQ(serverTime, 777u);
}

TEST_F(LmSiteTest, FoldersAndRegistriesKeepTheirModesWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so the modes in the table below must come from the
  // code that creates or adjusts each path, not from a helpful umask.
  const mode_t umaskBefore = ::umask(0);  // lm-site inherits it
  // A machine whose folder and registry someone else made first.
  const std::string made = site_ + "/machines/dm2";
  ASSERT_EQ(Run({"init", site_}), 0);
  // This has to follow init, which makes the machines folder. The folder really gets 0777 because
  // the umask is 0, and add-machine must narrow it to 0700.
  ASSERT_EQ(::mkdir(made.c_str(), 0777), 0);
  // Leaves an empty registry with mode 0666. If open fails, close(-1) returns -1 and the assertion
  // catches both errors.
  ASSERT_EQ(::close(::open((made + "/registry.ini").c_str(), O_WRONLY | O_CREAT, 0666)), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm1"}), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm2"}), 0);
  ASSERT_EQ(Run({"set", site_, "Indexing", "LM_IDLE_CHECK_INTVL_SECS", "5", "--machine", "dm1"}),
            0);
  // Folders the platform makes as a machine works: its index cache.
  PlatformSite::Set(site_, "dm1");
  // This runs in the test process, where the umask is still 0, so the 0750 expected for the cache
  // folders tests the library and not lm-site.
  ASSERT_FALSE(I2::IndexDirManager::Instance()->Initialize("dm1", 1).IsError());
  std::string liveLogs;
  ASSERT_FALSE(I2::IndexDirManager::Instance()->GetLiveLogsDir("dm1", liveLogs).IsError());
  ::umask(umaskBefore);

  const struct {
    std::string path;
    mode_t mode;
  } cases[] = {
      {site_, 0700},
      {site_ + "/registry.ini", 0600},
      {site_ + "/machines", 0750},
      {site_ + "/media", 0700},
      {site_ + "/machines/dm1", 0700},
      {site_ + "/machines/dm1/registry.ini", 0600},
      {made, 0700},
      {made + "/registry.ini", 0600},
      {site_ + "/machines/dm1/IndexCache", 0750},
      {site_ + "/machines/dm1/IndexCache/Temp", 0750},
      {liveLogs, 0750},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray one of those fails
    // the comparison too.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

TEST_F(LmSiteTest, ArchiveGroupsAndTheCentralServerNameAnswerThePlatform) {
  ASSERT_EQ(Run({"init", site_}), 0);
  PlatformSite::Set(site_, "dm1");
  {
    // The mover lives in its own block so that a new one is built after the second init changes
    // the name. Without the option, the central server is called "cs".
    TXPI_DataMover mover(nullptr);
    ASSERT_NE(mover.getHubvanerHostName(), nullptr);
    EXPECT_STREQ(mover.getHubvanerHostName(), "cs");
  }
  // Running init on a site that exists is allowed, and here it replaces the central server's name.
  ASSERT_EQ(Run({"init", site_, "--central-server", "central1"}), 0);
  ASSERT_EQ(Run({"archive-group", site_, "--number", "5", "--installation", "2", "--data-type",
                 "9", "--copy", "3"}),
            0);
  // Differs from group 5 in naming an application, so application 12 matches both groups and the
  // more specific one has to win.
  ASSERT_EQ(Run({"archive-group", site_, "--number", "6", "--installation", "2", "--data-type",
                 "9", "--app-id", "12", "--copy", "4"}),
            0);
  PlatformSite::Set(site_, "dm1");
  TXPI_DataMover mover(nullptr);
  ASSERT_NE(mover.getHubvanerHostName(), nullptr);
  EXPECT_STREQ(mover.getHubvanerHostName(), "central1");

  // One lookup and its outcome: result 0 with the group and copy, or result 2 with both left at 0.
  struct Case {
    unsigned long appId;
    unsigned int installation;
    int dataType;
    int result;
    uint32_t group;
    uint64_t copy;
  };
  const Case cases[] = {
      {12, 2, 9, 0, 6, 4},  // the application's own group
      {13, 2, 9, 0, 5, 3},  // the installation's group for every application
      {12, 3, 9, 2, 0, 0},  // another installation
      {12, 2, 8, 2, 0, 0},  // another data type
  };
  for (const Case& c : cases) {
    // Packs the inputs into one number for failure messages: application 12, installation 2, data
    // type 9 gives 12000 + 20 + 9 = 12029.
    SCOPED_TRACE(c.appId * 1000 + c.installation * 10 + c.dataType);
    GetArchGroupRet_t ret;
    ArMgrClientAPI api;
    EXPECT_EQ(api.getArchGroup(c.appId, c.installation, c.dataType, ret), c.result);
    EXPECT_EQ(ret.archGroupNumber, c.group);
    EXPECT_EQ(ret.copyId, c.copy);
    // Error text must be present exactly when the lookup fails.
    EXPECT_EQ(ret.errorText.empty(), c.result == 0);
  }

  // A job's command line cannot switch the client the process plays.
  const char* own[] = {"prog", "-cn", "dm1", "-j", "5"};
  const char* other[] = {"prog", "-j", "5", "-cn", "dm2"};
  // The process already plays dm1, so naming dm1 again is accepted, while dm2 is refused with 22
  // and the focus stays on dm1.
  EXPECT_EQ(TXPI_Focus::setFocusClientNameFromArgs(5, const_cast<char**>(own)), 0);
  EXPECT_EQ(TXPI_Focus::setFocusClientNameFromArgs(5, const_cast<char**>(other)), 22);
  EXPECT_EQ(TXPI_Focus::getFocusClientName(false), "dm1");
}

TEST_F(LmSiteTest, EverySiteGetsItsOwnAuthorityAndInitKeepsIt) {
  const std::string other = temp_.Join("other");
  ASSERT_EQ(Run({"init", site_}), 0);
  ASSERT_EQ(Run({"init", other}), 0);
  // Kept as the reference for both checks below: it must differ from the other site's authority
  // and survive a second init byte for byte.
  const std::string authority = ReadText(site_ + "/authority.crt");
  EXPECT_NE(authority.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(authority, ReadText(other + "/authority.crt"));
  // Both sites get a machine named dm1, so only the issuing authority can tell the two
  // certificates apart.
  ASSERT_EQ(Run({"add-machine", other, "dm1"}), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm1"}), 0);
  EXPECT_NE(Output("openssl verify -CAfile " + site_ + "/authority.crt " + other +
                   "/machines/dm1/machine.crt")
                .find("error"),
            std::string::npos)
      << "another site's machine verifies against this site's authority";

  // A changed setting shows that the repeated init also leaves registry values alone instead of
  // writing defaults over them.
  ASSERT_EQ(Run({"set", site_, "Platform", "TimeScale", "0.5"}), 0);
  ASSERT_EQ(Run({"init", site_}), 0);
  EXPECT_EQ(ReadText(site_ + "/authority.crt"), authority);
  EXPECT_EQ(SiteValue(site_, "Platform", "TimeScale"), "0.5");
  EXPECT_EQ(Verify(site_, "dm1"), "OK");
}

TEST_F(LmSiteTest, MachinesAreRekeyedRevokedAndGivenPastValidities) {
  ASSERT_EQ(Run({"init", site_}), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm1"}), 0);
  // A validity of -1 days yields a certificate that has already expired, so no waiting is needed.
  ASSERT_EQ(Run({"add-machine", site_, "dm2", "--days", "-1"}), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm3"}), 0);
  EXPECT_EQ(OpenKeys(site_), "");
  const std::string subject = Output("openssl x509 -noout -subject -ext subjectAltName,extendedKeyUsage -in " + site_ +
                                     "/machines/dm1/machine.crt");
  EXPECT_NE(subject.find("CN = dm1"), std::string::npos) << subject;
  EXPECT_NE(subject.find("DNS:dm1"), std::string::npos) << subject;
  EXPECT_NE(subject.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << subject;
  EXPECT_NE(Verify(site_, "dm2").find("expired"), std::string::npos) << Verify(site_, "dm2");

  // The old certificate is kept to show that rekeying issues a different one, which must still
  // verify under the same authority.
  const std::string before = ReadText(site_ + "/machines/dm1/machine.crt");
  ASSERT_EQ(Run({"rekey-machine", site_, "dm1"}), 0);
  EXPECT_NE(ReadText(site_ + "/machines/dm1/machine.crt"), before);
  EXPECT_EQ(Verify(site_, "dm1"), "OK");
  // Rekeying also brings an expired machine back, here with a validity of 30 days.
  ASSERT_EQ(Run({"rekey-machine", site_, "dm2", "--days", "30"}), 0);
  EXPECT_EQ(Verify(site_, "dm2"), "OK");
  ASSERT_EQ(Run({"revoke-machine", site_, "dm3"}), 0);
  EXPECT_NE(Verify(site_, "dm3").find("revoked"), std::string::npos) << Verify(site_, "dm3");
  // Checked again after the revocation, since the new revocation list must reject dm3 alone.
  EXPECT_EQ(Verify(site_, "dm1"), "OK");
  EXPECT_EQ(OpenKeys(site_), "");

  // Status 2 is for arguments that are malformed, such as a name with a path in it or a day count
  // that is no number. Status 1 is for well-formed commands whose machine or site does not exist.
  const struct {
    std::vector<std::string> args;
    int status;
  } refused[] = {
      {{"revoke-machine", site_, "nobody"}, 1},
      {{"rekey-machine", site_, "../dm1"}, 2},
      {{"add-machine", site_, "dm4", "--days", "soon"}, 2},
      {{"upgrade", temp_.Join("nothing")}, 1},
  };
  for (const auto& c : refused) EXPECT_EQ(Run(c.args, true), c.status) << c.args[0];
}

TEST_F(LmSiteTest, ASiteMadeBeforeCertificatesIsUpgraded) {
  ASSERT_EQ(Run({"init", site_}), 0);
  ASSERT_EQ(Run({"add-machine", site_, "dm1"}), 0);
  // As an older init left it: a shared key and no authority.
  for (const char* file : {"/authority.key", "/authority.crt", "/revoked.crl",
                           "/machines/dm1/machine.key", "/machines/dm1/machine.crt"}) {
    // Each unlink has to succeed, which also proves that init and add-machine created all five
    // files.
    ASSERT_EQ(::unlink((site_ + file).c_str()), 0) << file;
  }
  ASSERT_EQ(Run({"set", site_, "Network", "SiteKey", std::string(64, 'a')}), 0);

  ASSERT_EQ(Run({"upgrade", site_}), 0);
  EXPECT_EQ(SiteValue(site_, "Network", "SiteKey"), "");
  // The upgrade gives existing machines certificates too: dm1 verifies without another
  // add-machine.
  EXPECT_EQ(Verify(site_, "dm1"), "OK");
  EXPECT_EQ(OpenKeys(site_), "");
}

TEST_F(LmSiteTest, BadCommandLinesAndHostileNamesAreRefused) {
  ASSERT_EQ(Run({"init", site_}), 0);
  const std::string notSite = temp_.Join("nothing");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  // Status 2 marks a bad command line and status 1 a well-formed command that cannot be carried
  // out (no such machine, no such site). Among the edges, 4294967296 is one more than a 32-bit id
  // can hold, "x" and "y" are two folders for a single id, and a job must be given exactly one of
  // --running and --done.
  const Case cases[] = {
      {{"frobnicate", site_}, 2},
      {{"add-machine", site_, "../escape"}, 2},
      {{"add-machine", site_, "a/b"}, 2},
      {{"assign", site_, "--backupset", "..", "--db", "d", "--server", "s"}, 2},
      {{"assign", site_, "--backupset", "b", "--db", "d/../..", "--server", "s"}, 2},
      {{"assign", site_, "--backupset", "b", "--db", "d"}, 2},
      {{"assign", site_, "--backupset", "b", "--db", "d", "--server", "s", "--engine", "x"}, 2},
      {{"job", site_, "--id", "-1", "--client", "c", "--backupset", "b", "--running"}, 2},
      {{"job", site_, "--id", "1", "--client", "c", "--backupset", "b"}, 2},
      {{"job", site_, "--id", "1", "--client", "c", "--backupset", "b", "--running", "--done"}, 2},
      {{"backupset", site_, "--backupset", "b", "--alt-db-name", "maybe"}, 2},
      {{"backupset", site_, "--backupset", "b", "--quota", "-5"}, 2},
      {{"backupset", site_, "--backupset", "b", "--quota", "lots"}, 2},
      {{"subclients", site_, "--backupset", "b", "--app-ids", "1", "x", "y"}, 2},
      {{"subclients", site_, "--backupset", "b", "--app-ids", "4294967296", "x"}, 2},
      {{"server-time", site_, "soon"}, 2},
      {{"set", site_, "Indexing", "X", "1", "--machine", "ghost"}, 1},
      {{"job", notSite, "--id", "1", "--client", "c", "--backupset", "b", "--running"}, 1},
      {{"init", site_, "--central-server", "../cs"}, 2},
      {{"archive-group", site_, "--number", "1", "--installation", "2"}, 2},
      {{"archive-group", site_, "--number", "0", "--installation", "2", "--data-type", "9"}, 2},
      {{"archive-group", site_, "--number", "x", "--installation", "2", "--data-type", "9"}, 2},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(Run(c.args, true), c.exitCode) << line;
  }
  // A refusal must also leave nothing behind: "../escape" taken from the site folder would land
  // here, and a command on a missing site must not create it.
  EXPECT_FALSE(CZuPath::Exists(temp_.Join("escape")));
  EXPECT_FALSE(CZuPath::Exists(notSite));
}

}  // namespace
