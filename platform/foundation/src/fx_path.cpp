/*
 * Adapts the CZuPath helpers to calls that report an empty part or a missing last component as
 * EINVAL, leaving the caller's strings unchanged then.
 */
#include "foundation/fx_path.h"

#include <cerrno>

#include "foundation/path.h"

CZuError FXPath::Append(std::string& path, const std::string& part, int /*flags*/) {
  if (part.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Empty part to append to [%s]", path.c_str());
  path = CZuPath::Append(path, part).str();
  return CZuError::Success();
}

CZuError FXPath::SplitParentPath(const std::string& path, std::string& parent, std::string& name) {
  // Taken before parent is written, so parent may be the same string as path.
  std::string last = CZuPath::GetBaseName(path);
  if (last.empty() || last == "/")
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Path [%s] has no last component",
                                   path.c_str());
  parent = CZuPath::GetParent(path);
  name = last;
  return CZuError::Success();
}

int FXPath::IsSamePathAs(const std::string& a, const std::string& b) {
  return CZuPath::AbsPath(a) == CZuPath::AbsPath(b) ? 1 : 0;
}
