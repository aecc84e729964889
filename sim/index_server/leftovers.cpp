#include "leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/fx_file.h"

namespace simidx {

namespace fs = std::filesystem;

namespace {

constexpr char kServerFolder[] = "IndexServer";
constexpr char kKeptRequest[] = "rebuild-request.xml";
// The index directories below the machine's folder, one per engine type.
constexpr char kCacheFolder[] = "IndexCache";
constexpr char kIndexFolder[] = "IdxDb";
constexpr char kPropsStem[] = ".dbInfo";
constexpr char kTempEnd[] = ".tmp";

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "<stem>.<writer's pid>.tmp"; a stem that ends in ".<digits>" is the
// platform's form ("<stem>.<pid>.<n>.tmp"), never this server's.
bool PidTemporary(const std::string& name, std::string& stem, pid_t& writer) {
  if (!name.ends_with(kTempEnd)) return false;
  const std::string rest = name.substr(0, name.size() - (sizeof kTempEnd - 1));
  const size_t dot = rest.rfind('.');
  if (dot == std::string::npos || dot == 0 || !AllDigits(rest.substr(dot + 1)) ||
      rest.size() - dot > 10)
    return false;
  stem = rest.substr(0, dot);
  const size_t stemDot = stem.rfind('.');
  if (stemDot != std::string::npos && AllDigits(stem.substr(stemDot + 1))) return false;
  writer = static_cast<pid_t>(std::stol(rest.substr(dot + 1)));
  return writer > 0;
}

bool WriterGone(pid_t writer) {
  return writer == 0 || (writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH);
}

// Every file below folder (not following links), in files; a folder below
// the start that is gone by the time it is listed is passed over (the log
// manager's cleanup removes database folders).
CZuError ListFiles(const fs::path& folder, bool start, std::vector<fs::path>& files) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory && !start) return CZuError::Success();
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typed;
    const fs::file_status status = it->symlink_status(typed);
    if (typed) {
      if (typed == std::errc::no_such_file_or_directory) continue;
      return FXErrorUtil::ErrorErrNo(FX_HERE, typed.value(), "Cannot look at [%s]",
                                     it->path().c_str());
    }
    if (fs::is_directory(status)) {
      CZuError err = ListFiles(it->path(), false, files);
      if (err.IsError()) return err;
    } else {
      files.push_back(it->path());
    }
  }
  if (ec) return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Cannot list [%s]", folder.c_str());
  return CZuError::Success();
}

}  // namespace

bool IsOwnTemporary(const std::string& relative, pid_t& writer) {
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(relative)) parts.push_back(part.string());
  writer = 0;
  if (parts.size() == 2 && parts[0] == kServerFolder) {
    std::string target;
    return FXFile::IsWriteTempName(parts[1], target) && target == kKeptRequest;
  }
  // The cache, the index folder, the engine, the backup set, the database,
  // then a properties temporary or a played file's below a job.
  if (parts.size() < 6 || parts[0] != kCacheFolder || parts[1] != kIndexFolder ||
      !AllDigits(parts[2]))
    return false;
  std::string stem;
  if (!PidTemporary(parts.back(), stem, writer)) return false;
  return parts.size() > 6 || stem == kPropsStem;
}

CZuError RemoveLeftovers(const std::string& machineDir, std::vector<std::string>& removed) {
  const fs::path machine(machineDir);
  std::vector<fs::path> files;
  for (const fs::path& top : {fs::path(kServerFolder), fs::path(kCacheFolder) / kIndexFolder}) {
    std::error_code ec;
    const bool there = fs::exists(machine / top, ec);
    if (ec)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Cannot look for [%s]",
                                     (machine / top).c_str());
    if (!there) continue;
    CZuError err = ListFiles(machine / top, true, files);
    if (err.IsError()) return err.Push(FX_HERE);
  }
  for (const fs::path& file : files) {
    pid_t writer = 0;
    if (!IsOwnTemporary(file.lexically_relative(machine).generic_string(), writer) ||
        !WriterGone(writer))
      continue;
    std::error_code ec;
    const bool gone = fs::remove(file, ec);
    if (ec) return FXErrorUtil::ErrorErrNo(FX_HERE, ec.value(), "Cannot remove [%s]", file.c_str());
    if (gone) removed.push_back(file.string());
  }
  return CZuError::Success();
}

}  // namespace simidx
