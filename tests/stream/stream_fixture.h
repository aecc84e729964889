// StreamFixture: one machine ("client1") of a temporary site with a site key
// and the process's index cache, for the tests of the stream intake in this
// process. Each test gets its own backup set, so the process-wide caches
// (index servers of a database) never mix tests. The clock is a manual one
// unless a fixture sets realClock_ in its constructor.
// Verbs make stream descriptions and log files, assign index servers and set
// the central server's answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages/message_classes.h"
#include "runtime/clock.h"
#include "sitestore/site_records.h"
#include "testsupport/site_fixture.h"

namespace streamtest {

class StreamFixture : public testsupport::SiteFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A stream of job 7 in this test's backup set whose database is db (with
  // the identifiers "second" and "third").
  Indexing::StreamInfo Stream(const std::string& name, const std::string& db = "db");
  // The stream component's log folder (made when missing).
  std::string ComponentDir(Indexing::StreamInfo info);
  // Writes a file called name into the component's folder; its path.
  std::string WriteLog(const Indexing::StreamInfo& info, const std::string& name);

  // Makes serverClient's index server (reached by serverName when given) one
  // of the servers of db for engineType.
  void Serve(const std::string& db, const std::string& serverClient, int engineType = 1,
             const std::string& serverName = "");
  void SetAnswers(bool useAltDbName, bool useServerTime);
  void SetServerTime(int64_t seconds);

  // An index command of type on db ("second", "third"); withRecord false
  // leaves out the nested record that carries the server time.
  static Indexing::IdxCommand Command(int64_t type, const std::string& db, bool withRecord = true);
  static Indexing::IdxCommandList CommandList(const std::vector<Indexing::IdxCommand>& commands);
  // The records of an action-log file after its header.
  static std::vector<WQMessageBase> ReadCommands(const std::string& path);

  bool realClock_ = false;
  runtime::ManualClock clock_;
  std::string backupSet_;  // unique per test
};

}  // namespace streamtest
