// The update tests' fixture: a sweep of job 4711 (application 7, instance
// 11) with its collect file's metadata folder made, verbs that lay the
// checked-in agent files of fixtures/update into the sweep path and read
// them as swept logs, and the management server's history rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ev_debug.h"
#include "sitestore/site_store.h"
#include "sweep_fixture.h"

namespace sweeptest {

class SweepUpdate : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    previousLevel_ = EvDebug::getDebugLevel();
    EvDebug::SetDebugLevel(0);
    dir_ = At("m/TX_APP_DUMPS/SQL1");
    record_ = I2::DbLogsBkpCollectFileInfo(dir_ + "/collecttot1.txf", dir_, 0, 1);
    meta_ = dir_ + "/meta/4711-1";
    MakeDir(meta_);
    sweep_ = Sweep();
    sweep_->SetAppID(7);
    sweep_->SetInstanceID(11);
  }
  void TearDown() override {
    EvDebug::SetDebugLevel(previousLevel_);
    SweepTest::TearDown();
  }

  static std::string Fixture(const std::string& name) {
    return std::string(LM_SWEEP_FIXTURES) + "/update/" + name;
  }

  // The fixtures' agent files laid beside their ".bak" in the sweep path,
  // read by the sweep, each log at offset 1000 * its position of archive
  // file 901 (installation 2, group 5).
  I2::SweptDatabase Logs(const std::vector<std::string>& xmlNames) {
    I2::SweptDatabase database;
    uint64_t offset = 0;
    for (const std::string& xmlName : xmlNames) {
      const std::string xml = dir_ + "/" + xmlName;
      MakeFile(xml, Slurp(Fixture(xmlName)));
      MakeFile(xml.substr(0, xml.size() - 4) + ".bak", "log " + xmlName);
      I2::SweptLog log;
      CZuError err = sweep_->GetSweepMetadataFromXML(xml, log.xmlMetadata);
      EXPECT_FALSE(err.IsError()) << err.AsString();
      log.fileSet.strXmlFile = xml;
      log.fileSet.strBakFile = xml.substr(0, xml.size() - 4) + ".bak";
      log.backupMetadata = {offset += 1000, 2, 5, 901, log.fileSet};
      database.logs.push_back(log);
    }
    return database;
  }

  std::string UpdateFile() const { return meta_ + "/4711.xml"; }

  // The history rows of the management server, "<db> <first>-<last> @<offset>".
  std::vector<std::string> History() const {
    std::vector<std::string> lines;
    for (const SiteSqlBackup& row : HistoryRows())
      lines.push_back(row.dbName + " " + row.firstLsn + "-" + row.lastLsn + " @" +
                      std::to_string(row.offset));
    return lines;
  }

  std::vector<SiteSqlBackup> HistoryRows() const {
    std::shared_ptr<SiteStore> store;
    std::vector<SiteSqlBackup> rows;
    CZuError err = SiteStore::Shared(store);
    if (!err.IsError()) err = store->ListSqlBackups("", rows);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return rows;
  }

  std::string dir_;
  std::string meta_;
  I2::DbLogsBkpCollectFileInfo record_;
  std::unique_ptr<TestSweep> sweep_;

 private:
  int previousLevel_ = 0;
};

}  // namespace sweeptest
