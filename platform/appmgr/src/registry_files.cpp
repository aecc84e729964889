/*
 * Reads and edits registry ini files, where a change rewrites the whole file instead of patching
 * it. SetValue and RemoveValue hold one mutex while they read the text, change it in an IniText
 * and pass the rendering to WriteAndRename, which fills a temporary file beside the target and
 * then publishes it under the real name. ReadRegistryFile itself takes no lock.
 */
#include "appmgr/registry_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/file.h"
#include "foundation/fx_file.h"
#include "foundation/site.h"
#include "ini_text.h"
#include "registry_io.h"

namespace {

constexpr unsigned int kRegistryFileNotFound = 2;
constexpr unsigned int kErrorInvalidParameter = 87;

// Lock order: g_writeMu is the only lock here and is taken alone.
std::mutex g_writeMu;  // guards the read-modify-write of every registry file
// Makes temporary names distinct within the process: process 42 writes registry.ini.tmp42_0 first
// and registry.ini.tmp42_1 next.
std::atomic<unsigned> g_tempCounter{0};

CZuError WriteAndRename(const std::string& file, const std::string& text) {
  const std::string temp = file + ".tmp" + std::to_string(::getpid()) + "_" +
                           std::to_string(g_tempCounter.fetch_add(1));
  {
    CZuFile out;
    // Owner only: the registry holds the site key.
    CZuError err = out.Open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err.IsError()) return err.Push(FX_HERE, "Failed to create [%s]", temp.c_str());
    err = out.Write(text.data(), text.size(), nullptr);
    // Close is checked like the write, since an error that shows up only at close must also keep
    // the file from being published.
    if (!err.IsError()) err = out.Close();
    if (err.IsError()) {
      (void)CZuFile::Delete(temp, true);
      return err.Push(FX_HERE, "Failed to write [%s]", temp.c_str());
    }
  }
  // Only a fully written and closed file gets here, so an earlier failure leaves the old registry
  // in place.
  CZuError err = FXFile::PublishFile(temp, file);
  if (err.IsError()) {
    (void)CZuFile::Delete(temp, true);
    return err.Push(FX_HERE);
  }
  return CZuError::Success();
}

}  // namespace

CZuError ReadRegistryFile(const std::string& file, std::string* text) {
  text->clear();
  CZuFile in;
  CZuError err = in.Open(file, "r");
  if (err.IsError()) {
    // An absent file counts as empty text, which lets SetValue create a registry with its first
    // value.
    if (FXErrorUtil::GetErrNo(err) == static_cast<int>(kRegistryFileNotFound))
      return CZuError::Success();
    return err.Push(FX_HERE, "Failed to open registry [%s]", file.c_str());
  }
  err = in.ReadWholeFile(*text);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read registry [%s]", file.c_str());
  return CZuError::Success();
}

namespace PlatformRegistry {

// An empty result means that no site is set; SetValue and RemoveValue answer such a path with
// error 2.
std::string SiteFile() {
  std::string root = PlatformSite::Root();
  return root.empty() ? std::string() : root + "/registry.ini";
}

std::string MachineFile(const std::string& clientName) {
  if (PlatformSite::Root().empty() || clientName.empty()) return std::string();
  return PlatformSite::MachineDir(clientName) + "/registry.ini";
}

CZuError SetValue(const std::string& file, const std::string& section, const std::string& name,
                  const std::string& value) {
  if (file.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, kRegistryFileNotFound, "No registry file: no site set");
  if (!IniText::CanWrite(section, name, value))
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInvalidParameter,
                                   "Registry value [%s] [%s] cannot be written as one line",
                                   section.c_str(), name.c_str());
  // Held from the read to the rename. Otherwise two threads setting different names could start
  // from the same text, and the later rename would drop the earlier change.
  std::lock_guard<std::mutex> guard(g_writeMu);
  std::string text;
  CZuError err = ReadRegistryFile(file, &text);
  if (err.IsError()) return err.Push(FX_HERE);
  IniText ini(text);
  ini.Set(section, name, value);
  err = WriteAndRename(file, ini.Render());
  if (err.IsError()) return err.Push(FX_HERE, "Failed to set [%s] [%s]", section.c_str(), name.c_str());
  return CZuError::Success();
}

CZuError RemoveValue(const std::string& file, const std::string& section,
                     const std::string& name) {
  if (file.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, kRegistryFileNotFound, "No registry file: no site set");
  std::lock_guard<std::mutex> guard(g_writeMu);
  // Removing from an absent file succeeds without creating one.
  if (!FXFile::DoesFileExist(file)) return CZuError::Success();
  std::string text;
  CZuError err = ReadRegistryFile(file, &text);
  if (err.IsError()) return err.Push(FX_HERE);
  IniText ini(text);
  // A value that was not there needs no rewrite.
  if (!ini.Remove(section, name)) return CZuError::Success();
  err = WriteAndRename(file, ini.Render());
  if (err.IsError())
    return err.Push(FX_HERE, "Failed to remove [%s] [%s]", section.c_str(), name.c_str());
  return CZuError::Success();
}

}  // namespace PlatformRegistry
