#include "testsupport/file_tree.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace testsupport {

std::map<std::string, std::string> FileTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  if (!fs::exists(dir)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string bytes = text.str();
      tree[relative] = std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>()(bytes));
    } else if (it->is_directory()) {
      tree[relative + "/"] = "";
    }
  }
  return tree;
}

}  // namespace testsupport
