/*
 * Makes an agent's dump folder and fills it so that a file's final name appears only once its
 * content is complete. WriteAgentFile and CopyAgentFile differ in where the bytes come from but
 * share the last step, a rename within the target folder. DiskBackupMetadata touches no file: it
 * returns XML text for the caller to write.
 */
#include "agent_files.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "messages/catalogue.h"
#include "messages/message_classes.h"

namespace dbagent {

bool DumpFolder(const std::string& mount, const std::string& guid, std::string& folder,
                std::string& error) {
  folder = mount + "/TX_APP_DUMPS/" + guid;
  std::error_code ec;
  // A folder that already exists leaves ec clear, which is why ec is tested and not the return
  // value.
  std::filesystem::create_directories(folder, ec);
  if (ec) error = "cannot make " + folder + ": " + ec.message();
  return !ec;
}

bool WriteAgentFile(const std::string& folder, const std::string& name, const std::string& text,
                    std::string& error) {
  const std::string temp = folder + "/" + name + ".tmp";
  {
    // Truncation discards a temporary file left by an earlier run. The enclosing block closes the
    // stream before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing forces buffered bytes out, so a write error such as a full disk shows before the
    // file gets its final name.
    if (!out.flush()) {
      error = "cannot write " + temp;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, folder + "/" + name, ec);
  if (ec) error = "cannot rename " + temp + ": " + ec.message();
  return !ec;
}

bool CopyAgentFile(const std::string& from, const std::string& folder, const std::string& name,
                   std::string& error) {
  const std::string temp = folder + "/" + name + ".tmp";
  std::error_code ec;
  std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
  // The copy is the agent's own file: the server's group write (binary logs
  // are made 0660) does not come with it.
  if (!ec) {
    // Done before the rename, so the final name never shows the wider mode: 0660 becomes 0640.
    std::filesystem::permissions(
        temp, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
        std::filesystem::perm_options::remove, ec);
  }
  // Each step runs only if the one before left ec clear, so the message below covers a failed
  // copy, mode change or rename.
  if (!ec) std::filesystem::rename(temp, folder + "/" + name, ec);
  if (ec) error = "cannot copy " + from + ": " + ec.message();
  return !ec;
}

std::string DiskBackupMetadata(int64_t startTime, const OracleDetails* oracle) {
  Wex::LogBackupToDiskStreamMetadata stream;
  constexpr uint32_t kStream = Wex::LogBackupToDiskStreamMetadata::kTag;
  stream.setint64(1, 1, 1, kStream, WQFieldNameHash("streamNumber"));
  stream.setint64(7, 7, startTime, kStream, 0x158a4f);
  Wex::LogBackuptoDiskWexMetadata metadata;
  metadata.getlistobject(2, 2, Wex::LogBackuptoDiskWexMetadata::kTag,
                         WQFieldNameHash("streamMetadata"), true)
      .push_back(stream);
  if (oracle != nullptr) {
    Wex::OracleLogBackupMetadata part;
    constexpr uint32_t kOracle = Wex::OracleLogBackupMetadata::kTag;
    // The second number is the member number given in OracleDetails: extra is 8, text 12, text2
    // 16.
    part.setint64(4, 7, oracle->key, kOracle, WQFieldNameHash("scnDetailsKey"));
    part.setstring(5, 8, oracle->extra, kOracle, WQFieldNameHash("scnExtraText"));
    part.setstring(6, 12, oracle->text, kOracle, WQFieldNameHash("scnText"));
    part.setstring(7, 16, oracle->text2, kOracle, WQFieldNameHash("scnText2"));
    metadata.setObjectAccessor(part, 1, 1, Wex::LogBackuptoDiskWexMetadata::kTag,
                               WQFieldNameHash("oracleMetadata"));
  }
  std::string text;
  // Clears any partial output, so callers can take an empty string as failure.
  if (metadata.serialize(text, false) != 0) text.clear();
  return text;
}

}  // namespace dbagent
