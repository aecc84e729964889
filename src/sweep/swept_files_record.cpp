/*
 * Holds a map from path to file identity that is loaded, consulted and changed in memory, then
 * written back. Load comes first, since it sets the location and path Save uses. What Set changes
 * reaches disk only through Save.
 */
#include "sweep/swept_files_record.h"

#include <sys/stat.h>

#include <cerrno>

#include "filebackup/backed_up_items.h"
#include "foundation/fx_file.h"
#include "foundation/os.h"
#include "foundation/site.h"

namespace I2 {

CZuError SweptFilesRecord::Load(const std::string& location, SweptFilesRecord& record) {
  record = SweptFilesRecord();
  record.m_location = location;
  const std::string folder = PlatformSite::MachineDir(PlatformSite::ClientName()) + "/JobResults";
  CZuError err = FXFolder::CreateDurably(folder + "/SweptFiles", 0700);
  if (err.IsError()) return err.Push(FX_HERE, "No folder for the record of [%s]", location.c_str());
  record.m_path = folder + "/SweptFiles/" + RecordNameOf(location) + ".items";
  struct stat status {};
  // Only ENOENT means no record yet; after any other Lstat failure, Read decides the outcome.
  if (FXOs::Get().Lstat(record.m_path.c_str(), &status) != 0 && errno == ENOENT)
    return CZuError::Success();
  BackedUpItems items;
  err = BackedUpItems::Read(record.m_path, location, items);
  if (err.IsError()) return err.Push(FX_HERE, "Failed to read the record of [%s]", location.c_str());
  for (const BackedUpItem& item : items.Items()) record.m_items[item.path] = item;
  return CZuError::Success();
}

const BackedUpItem* SweptFilesRecord::Find(const std::string& path) const {
  const auto found = m_items.find(path);
  // Points into the map: a later Set of this path changes what the caller sees.
  return found == m_items.end() ? nullptr : &found->second;
}

void SweptFilesRecord::Set(const BackedUpItem& item) { m_items[item.path] = item; }

CZuError SweptFilesRecord::Save() const {
  BackedUpItems items;
  for (const auto& [path, item] : m_items) {
    struct stat status {};
    // Only ENOENT drops an entry; a path that cannot be checked for another reason keeps its
    // identity.
    if (FXOs::Get().Lstat(path.c_str(), &status) != 0 && errno == ENOENT) continue;
    items.Add(item);
  }
  if (items.Items().empty()) {
    // ENOENT is success here, as a record never written is already absent.
    if (FXOs::Get().Unlink(m_path.c_str()) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to remove [%s]", m_path.c_str());
    return CZuError::Success();
  }
  CZuError err = items.Publish(m_path, m_location);
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

}  // namespace I2
