// Fuzz target: a database folder's ".dbInfo" (Indexing::DbProps) as the
// index-cache cleanup and the checkpoint marks read it. The input is that
// file of <private folder>/set1/db1. ReadDbPropsFromDisk either reads it or
// answers error 22 with the properties unchanged; ResetCheckPointFlags
// fails on a file that does not read and leaves it as it was, else it
// rewrites it with one checkpoint status more, which reads back. Nothing
// else is left in the folder.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "indexutils/checkpoint_flags.h"
#include "indexutils/db_props.h"
#include "messages/message_classes.h"
#include "private_folder.h"

namespace {

constexpr uint32_t kPropsTag = Indexing::DbProps::kTag;
constexpr uint32_t kDbTimeHash = 0x64d587;
constexpr uint32_t kStatusesHash = 0xe5994a;
constexpr int64_t kMarker = 424242;

size_t Statuses(Indexing::DbProps& props) {
  return props.getlistobject(29, 38, kPropsTag, kStatusesHash, true).size();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const lmfuzz::PrivateFolder& folder = lmfuzz::PrivateFolder::Of("db-props");
  folder.Empty();
  const std::string dbPath = folder.Path() + "/set1/db1";
  const std::string propsPath = dbPath + "/" + I2::Utils::DB_PROPS_FILE;
  std::filesystem::create_directories(dbPath);
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(propsPath, std::ios::binary);
    out << input;
    if (!out) lmfuzz::Broken("cannot write the properties file");
  }

  Indexing::DbProps props;
  props.setint64(1, 1, kMarker, kPropsTag, kDbTimeHash);
  const CZuError read = I2::Utils::ReadDbPropsFromDisk(dbPath, props);
  if (read.IsError()) {
    if (FXErrorUtil::GetErrNo(read) != 22) lmfuzz::Broken("a file that reads no way but 22");
    if (props.getint64(1, kPropsTag, kDbTimeHash) != kMarker)
      lmfuzz::Broken("properties changed by a failed read");
  }
  const size_t before = read.IsError() ? 0 : Statuses(props);

  std::vector<I2::cp_summary_t> summaries;
  int64_t lastTime = 0;
  const CZuError marked =
      I2::ResetCheckPointFlags(dbPath, true, "db1", 7, 99, summaries, 0, 0, lastTime);
  if (read.IsError()) {
    if (!marked.IsError()) lmfuzz::Broken("marks added over unreadable properties");
    if (ReadAll(propsPath) != input) lmfuzz::Broken("unreadable properties changed");
  } else if (!marked.IsError()) {
    if (summaries.size() != 1) lmfuzz::Broken("a mark without its summary");
    Indexing::DbProps again;
    if (I2::Utils::ReadDbPropsFromDisk(dbPath, again).IsError())
      lmfuzz::Broken("rewritten properties do not read");
    if (Statuses(again) != before + 1) lmfuzz::Broken("a mark not added once");
  } else if (ReadAll(propsPath) != input) {
    lmfuzz::Broken("a failed mark changed the properties");
  }

  const std::set<std::string> left{I2::Utils::DB_PROPS_FILE};
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dbPath))
    names.insert(entry.path().filename().string());
  if (names != left || folder.Names() != std::set<std::string>{"set1"})
    lmfuzz::Broken("the readers left a file behind");
  return 0;
}
