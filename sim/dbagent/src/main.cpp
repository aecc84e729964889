// lm-sim-dbagent: plays the database agents on a storage mount path.
//   files --mount M --guid G --type T [--count N] [--now EPOCH] [--age SECONDS]
//     plain files named as type T's agent names them ("db.<epoch>.log" for 3,
//     "arch_<epoch>.dmp" for 135, any name for 37, 62 and 103), half in the
//     dump folder <M>/TX_APP_DUMPS/<G>, half in its folder "sub".
//   mysql --mount M --guid G --socket S [--now EPOCH] [--age SECONDS]
//     a dump of each database of the server at socket S and its closed binary
//     logs (after a log flush) in the timestamp folder <dump folder>/<epoch>
//     (now minus age), with the agent's ".xml" (stream 1 and its start time).
//   oracle --mount M --guid G [--now EPOCH] [--age SECONDS] [--pieces N]
//          [--size BYTES] [--key K] [--scn T] [--scn2 T] [--extra T]
//     the timestamp folder <dump folder>/<epoch> of an Oracle backup: N
//     backup pieces "piece_<i>.bkp" (default 3) and the control-file piece
//     "c-<epoch>.bkp", random bytes of up to BYTES each (default 4096), and
//     the agent's "<epoch>.xml" with its Oracle part: key K (default the
//     epoch), member 12 T (default "scn<epoch>"), member 16 (default
//     "<epoch>") and member 8 (default empty). --pieces 0 writes a folder
//     holding the metadata only.
// Every file is written under a ".tmp" name and renamed when complete. Prints
// "folder <path>" for the folder written. Exit status 0 done, 1 failed, 2 bad
// command line.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent_files.h"
#include "program_run.h"

namespace {

using Options = std::map<std::string, std::string>;

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc || std::string(argv[i]).rfind("--", 0) != 0) return false;
    options[argv[i]] = argv[i + 1];
  }
  return true;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "lm-sim-dbagent: %s\n", error.c_str());
  return 1;
}

long long Epoch(const Options& options) {
  const long long now = options.count("--now") != 0 ? std::atoll(options.at("--now").c_str())
                                                    : static_cast<long long>(std::time(nullptr));
  const long long age = options.count("--age") != 0 ? std::atoll(options.at("--age").c_str()) : 0;
  return now - age;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

int WriteFiles(const Options& options) {
  std::string folder, error;
  if (!dbagent::DumpFolder(options.at("--mount"), options.at("--guid"), folder, error))
    return Fail(error);
  const int type = std::atoi(options.at("--type").c_str());
  const int count = options.count("--count") != 0 ? std::atoi(options.at("--count").c_str()) : 6;
  const long long epoch = Epoch(options);
  for (int i = 0; i < count; ++i) {
    const long long at = epoch - i;
    std::string name;
    if (type == 3)
      name = "db." + std::to_string(at) + ".log";
    else if (type == 135)
      name = "arch_" + std::to_string(at) + ".dmp";
    else
      name = "data_" + std::to_string(i) + ".bin";
    const std::string where = i % 2 == 0 ? folder : folder + "/sub";
    std::filesystem::create_directories(where);
    if (!dbagent::WriteAgentFile(where, name, std::string(static_cast<size_t>(100 * i + 1), 'd'),
                                 error))
      return Fail(error);
  }
  std::printf("folder %s\n", folder.c_str());
  return 0;
}

int WriteMySqlDumps(const Options& options) {
  std::string dumps, error;
  if (!dbagent::DumpFolder(options.at("--mount"), options.at("--guid"), dumps, error))
    return Fail(error);
  const std::string socket = "--socket=" + options.at("--socket");
  const long long epoch = Epoch(options);
  const std::string folder = dumps + "/" + std::to_string(epoch);
  std::filesystem::create_directories(folder);
  auto query = [&](const std::string& sql, std::string& out) {
    out.clear();
    return dbagent::RunProgram({"mariadb", "--no-defaults", socket, "-N", "-B", "-e", sql}, "",
                               &out) == 0;
  };
  std::string out;
  if (!query("SHOW DATABASES", out)) return Fail("cannot list the databases");
  for (const std::string& db : Lines(out)) {
    if (db == "information_schema" || db == "performance_schema" || db == "mysql" || db == "sys")
      continue;
    const std::string temp = folder + "/" + db + ".sql.tmp";
    if (dbagent::RunProgram({"mariadb-dump", "--no-defaults", socket, "--databases", db}, temp,
                            nullptr) != 0)
      return Fail("cannot dump " + db);
    std::filesystem::rename(temp, folder + "/" + db + ".sql");
  }
  if (!query("FLUSH BINARY LOGS", out)) return Fail("cannot flush the binary logs");
  std::string base;
  if (!query("SELECT @@log_bin_basename", base) || Lines(base).empty())
    return Fail("no binary log folder");
  const std::string logDir = std::filesystem::path(Lines(base)[0]).parent_path().string();
  if (!query("SHOW BINARY LOGS", out)) return Fail("cannot list the binary logs");
  std::vector<std::string> logs;
  for (const std::string& line : Lines(out)) logs.push_back(line.substr(0, line.find('\t')));
  for (size_t i = 0; i + 1 < logs.size(); ++i)
    if (!dbagent::CopyAgentFile(logDir + "/" + logs[i], folder, logs[i], error)) return Fail(error);
  if (logs.size() > 1 && !query("PURGE BINARY LOGS TO '" + logs.back() + "'", out))
    return Fail("cannot purge the copied binary logs");
  if (!dbagent::WriteAgentFile(folder, std::to_string(epoch) + ".xml",
                               dbagent::DiskBackupMetadata(epoch), error))
    return Fail(error);
  std::printf("folder %s\n", folder.c_str());
  return 0;
}

int WriteOracleBackup(const Options& options) {
  std::string dumps, error;
  if (!dbagent::DumpFolder(options.at("--mount"), options.at("--guid"), dumps, error))
    return Fail(error);
  auto option = [&](const char* name, const std::string& fallback) {
    return options.count(name) != 0 ? options.at(name) : fallback;
  };
  const long long epoch = Epoch(options);
  const std::string stamp = std::to_string(epoch);
  const int pieces = std::atoi(option("--pieces", "3").c_str());
  const size_t size = static_cast<size_t>(std::atoll(option("--size", "4096").c_str()));
  const std::string folder = dumps + "/" + stamp;
  std::filesystem::create_directories(folder);
  std::random_device seed;
  std::mt19937_64 random(seed());
  auto bytes = [&]() {
    std::string text(size == 0 ? 0 : 1 + random() % size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
  };
  if (pieces > 0) {
    for (int i = 0; i < pieces; ++i)
      if (!dbagent::WriteAgentFile(folder, "piece_" + std::to_string(i) + ".bkp", bytes(), error))
        return Fail(error);
    if (!dbagent::WriteAgentFile(folder, "c-" + stamp + ".bkp", bytes(), error)) return Fail(error);
  }
  dbagent::OracleDetails details;
  details.key = std::atoll(option("--key", stamp).c_str());
  details.text = option("--scn", "scn" + stamp);
  details.text2 = option("--scn2", stamp);
  details.extra = option("--extra", "");
  const std::string xml = dbagent::DiskBackupMetadata(epoch, &details);
  if (xml.empty()) return Fail("the SCN texts cannot be written as XML");
  if (!dbagent::WriteAgentFile(folder, stamp + ".xml", xml, error)) return Fail(error);
  std::printf("folder %s\n", folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!ParseOptions(argc, argv, options) || options.count("--mount") == 0 ||
      options.count("--guid") == 0 || (mode == "files" && options.count("--type") == 0) ||
      (mode == "mysql" && options.count("--socket") == 0) ||
      (mode != "files" && mode != "mysql" && mode != "oracle")) {
    std::fprintf(stderr,
                 "usage: lm-sim-dbagent files --mount M --guid G --type T [--count N] [--now E] "
                 "[--age S]\n"
                 "       lm-sim-dbagent mysql --mount M --guid G --socket S [--now E] [--age S]\n"
                 "       lm-sim-dbagent oracle --mount M --guid G [--now E] [--age S] [--pieces N]"
                 " [--size B] [--key K] [--scn T] [--scn2 T] [--extra T]\n");
    return 2;
  }
  if (mode == "oracle") return WriteOracleBackup(options);
  return mode == "files" ? WriteFiles(options) : WriteMySqlDumps(options);
}
