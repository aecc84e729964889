/*
 * Loads the XML properties file of a database folder into a properties message.
 */
#include "indexutils/db_props.h"

#include <fcntl.h>

#include "foundation/file.h"
#include "messages/message_classes.h"

namespace I2::Utils {

CZuError ReadDbPropsFromDisk(const std::string& databaseFolder, WQMessageBase& props) {
  if (props.getTagID() != Indexing::DbProps::kTag)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Not a database properties message");
  const std::string path = databaseFolder + "/" + DB_PROPS_FILE;
  CZuFile file;
  // O_NONBLOCK keeps the open from hanging on a pipe put in the file's place, and O_NOFOLLOW
  // refuses a link.
  CZuError err = file.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  // The open error is passed on because ResetCheckPointFlags recognises a missing file by its
  // error number 2.
  if (err.IsError()) return err.Push(FX_HERE);
  const int result = props.readXmlFromFile(&file);
  (void)file.Close();
  if (result != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unreadable properties [%s], status %d",
                                   path.c_str(), result);
  return CZuError::Success();
}

}  // namespace I2::Utils
