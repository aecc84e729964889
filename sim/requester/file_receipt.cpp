/*
 * Takes one transferred file from a session, or refuses it, then lists and optionally extracts it
 * as a 7z archive. ReceiveArchive reads the transfer record, answers it with the local folder
 * filled in, and passes the stored file to ReportArchive, which can also be called alone for an
 * archive already on disk.
 */
#include "file_receipt.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "archive_extract.h"
#include "network/tx_network.h"

namespace requester {

bool ReceiveArchive(CTxNetwork& session, const std::string& into, const std::string& extract,
                    bool refuse, int waitSecs) {
  txsFilexferRequest record;
  bool timedOut = false;
  CZuError err = I2::Utils::ReceiveIndexUploadRequest(&session, record, waitSecs);
  if (err.IsError()) {
    std::printf("no file\n");
    std::fprintf(stderr, "lm-sim-requester: %s\n", err.AsString().c_str());
    return false;
  }
  // strnlen stops at the field's size, so a name filling the whole array without a terminator is
  // not read past its end.
  const std::string name(record.fileName, strnlen(record.fileName, sizeof(record.fileName)));
  // With refuse set, the result tells whether the refusal was sent, not whether a file arrived.
  if (refuse) {
    err = session.PutFileResponse(false, record, "", waitSecs, timedOut);
    std::printf("refused %s\n", name.c_str());
    std::fflush(stdout);
    return !err.IsError();
  }
  // The file lands in the folder asked for on the command line; a name
  // that is not plain is refused by the session layer.
  if (into.size() >= sizeof(record.destPath)) return false;
  // Clearing the field first removes the sender's path; as into is shorter than the field, at
  // least one zero byte remains to end it.
  std::memset(record.destPath, 0, sizeof(record.destPath));
  std::memcpy(record.destPath, into.data(), into.size());
  err = session.PutFileResponse(true, record, "", waitSecs, timedOut);
  if (err.IsError()) {
    std::fprintf(stderr, "lm-sim-requester: %s\n", err.AsString().c_str());
    return false;
  }
  const std::string path = into + "/" + name;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  std::printf("file %s %lld\n", name.c_str(), static_cast<long long>(st.st_size));
  return ReportArchive(path, extract);
}

bool ReportArchive(const std::string& path, const std::string& extract) {
  std::vector<ListedEntry> entries;
  std::string error;
  if (!ListArchive(path, entries, error)) {
    // Flushing first keeps the "file" line ahead of the error when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "lm-sim-requester: %s\n", error.c_str());
    return false;
  }
  for (const ListedEntry& entry : entries) std::printf("entry %c %s\n", entry.kind, entry.name.c_str());
  if (!extract.empty()) {
    if (!ExtractArchive(path, extract, error)) {
      std::fflush(stdout);
      std::fprintf(stderr, "lm-sim-requester: %s\n", error.c_str());
      return false;
    }
    // The count is that of the listing, folders and links included.
    std::printf("extracted %zu\n", entries.size());
  }
  std::fflush(stdout);
  return true;
}

}  // namespace requester
