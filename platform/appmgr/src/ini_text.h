// IniText: the lines of one registry file, kept as written so that setting a
// value changes that one line and nothing else. Format: "[section]" lines,
// "name = value" lines, blank lines, and comments starting with ';' or '#'.
// Section and value names match exactly. The first of several equal names in
// a section is the one read and set. A plain value; no locking of its own.
#pragma once

#include <string>
#include <vector>

class IniText {
 public:
  explicit IniText(const std::string& text);

  bool Find(const std::string& section, const std::string& name, std::string* value) const;
  void Set(const std::string& section, const std::string& name, const std::string& value);
  // Removes every value line of name in section; false when there was none.
  bool Remove(const std::string& section, const std::string& name);
  std::string Render() const;

  // True when the three can be written as one section line and one value
  // line that read back the same.
  static bool CanWrite(const std::string& section, const std::string& name,
                       const std::string& value);

 private:
  std::vector<std::string> lines_;
};
