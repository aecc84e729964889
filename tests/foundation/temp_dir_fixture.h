// A test fixture that owns a fresh folder under /tmp, with verbs to make
// and read files in it. The folder and everything in it go with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/temp_dir.h"

class TempDirTest : public ::testing::Test {
 protected:
  // root/relative
  std::string At(const std::string& relative) const { return root_ + "/" + relative; }

  // Makes the file and any missing folder above it.
  void MakeFile(const std::string& relative, const std::string& content = "") const {
    std::filesystem::create_directories(std::filesystem::path(At(relative)).parent_path());
    std::ofstream out(At(relative), std::ios::binary);
    out << content;
  }
  void MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(At(relative));
  }
  std::string Slurp(const std::string& relative) const {
    std::ifstream in(At(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool There(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::symlink_status(At(relative)));
  }

  testsupport::TempDir dir_{"lm_foundation"};
  const std::string root_ = dir_.Path();
};
