/*
 * Takes snapshots of a folder as maps from relative path to a description, for a test to compare
 * before and after. FileTree describes what the entries hold; WatchedTree appends each entry's
 * inode and times, so that even a rewrite with the same bytes shows.
 */
#include "testsupport/file_tree.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace testsupport {

std::map<std::string, std::string> FileTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  // A missing folder gives the same result as an empty one.
  if (!fs::exists(dir)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(dir).string();
    // Links are asked for first, because the other two checks follow a link and would describe its
    // target.
    if (it->is_symlink()) {
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string bytes = text.str();
      // std::hash need only agree within one run of a program, so these texts are not for storing.
      tree[relative] = std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>()(bytes));
    } else if (it->is_directory()) {
      tree[relative + "/"] = "";
    }
  }
  return tree;
}

std::map<std::string, std::string> WatchedTree(const std::string& dir) {
  std::map<std::string, std::string> tree = FileTree(dir);
  for (auto& [relative, text] : tree) {
    std::string path = dir + "/" + relative;
    // Folder keys end in a slash: "sub/" is looked up as dir/sub.
    if (!path.empty() && path.back() == '/') path.pop_back();
    struct stat st {};
    // An entry gone since the walk keeps its plain description.
    if (::lstat(path.c_str(), &st) != 0) continue;
    text += " inode " + std::to_string(st.st_ino) + " mtime " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
            " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
            std::to_string(st.st_ctim.tv_nsec);
  }
  return tree;
}

}  // namespace testsupport
