/*
 * Checks how the host's command line becomes a HostOptions, and how the base service name and the
 * default semaphore name are made. Parse builds the argument array for the first two tests, while
 * the other two call the functions directly.
 */
#include "host_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lmhost::HostOptions;

CZuError Parse(std::vector<std::string> args, HostOptions& options) {
  // The program name must be in place before the pointers are taken, since inserting it moves the
  // strings they would point to.
  args.insert(args.begin(), "lm-host");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return lmhost::ParseHostOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(HostOptionsTest, ReadsEveryOption) {
  HostOptions options;
  CZuError parsed =
      Parse({"--site", "/s", "--client", "c1", "--service", "LogManager_1", "--library", "/l.so",
             "--submit", "/job.xml", "--idle-semaphore", "/sem"},
            options);
  ASSERT_FALSE(parsed.IsError()) << parsed.AsString();
  EXPECT_EQ(options.site, "/s");
  EXPECT_EQ(options.client, "c1");
  EXPECT_EQ(options.service, "LogManager_1");
  EXPECT_EQ(options.library, "/l.so");
  EXPECT_EQ(options.submitFile, "/job.xml");
  EXPECT_EQ(options.idleSemaphore, "/sem");
}

TEST(HostOptionsTest, RefusesIncompleteOrUnknownCommandLines) {
  // Besides missing options, these include an option without its value, an empty client, an
  // unknown option and bare words.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--client", "c1", "--service", "s"},
      {"--site", "/s", "--service", "s"},
      {"--site", "/s", "--client", "c1"},
      {"--site", "/s", "--client", "c1", "--service"},
      {"--site", "/s", "--client", "", "--service", "s"},
      {"--site", "/s", "--client", "c1", "--service", "s", "--port", "1"},
      {"/s", "c1", "s"},
  };
  for (const auto& args : cases) {
    HostOptions options;
    CZuError parsed = Parse(args, options);
    EXPECT_TRUE(parsed.IsError()) << testing::PrintToString(args);
    EXPECT_EQ(FXErrorUtil::GetErrNo(parsed), 22) << testing::PrintToString(args);
  }
}

TEST(HostOptionsTest, BaseServiceNameDropsTheLastUnderscorePart) {
  // Only the part from the last underscore on is dropped, so Log_Manager_2 keeps its first one.
  const std::pair<const char*, const char*> cases[] = {
      {"LogManager_1", "LogManager"},
      {"LogManager", "LogManager"},
      {"Log_Manager_2", "Log_Manager"},
      {"LogManager_", "LogManager"},
      {"_1", ""},
  };
  for (const auto& [service, base] : cases) EXPECT_EQ(lmhost::BaseServiceName(service), base);
}

TEST(HostOptionsTest, DefaultSemaphoreNamesAreUsableAndDistinct) {
  std::string plain = lmhost::DefaultIdleSemaphoreName("client1", "LogManager_1", 42);
  EXPECT_EQ(plain, "/lmidle-client1-LogManager_1-42");
  EXPECT_NE(plain, lmhost::DefaultIdleSemaphoreName("client1", "LogManager_1", 43));
  EXPECT_NE(plain, lmhost::DefaultIdleSemaphoreName("client2", "LogManager_1", 42));

  std::string odd = lmhost::DefaultIdleSemaphoreName("a/b c", std::string(500, 'x'), 7);
  // The search starts at 1 because the name's own leading slash is allowed. The 500 characters
  // force a cut to at most 200, which has to shorten the middle and keep the end.
  EXPECT_EQ(odd.find('/', 1), std::string::npos) << odd;
  EXPECT_EQ(odd.find(' '), std::string::npos) << odd;
  EXPECT_LE(odd.size(), 200u);
  EXPECT_EQ(odd.substr(odd.size() - 2), "-7") << "the pid must survive the cut";
}

}  // namespace
