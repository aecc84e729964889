/*
 * Reads and edits INI text as a list of lines. The constructor splits the text, Find, Set and
 * Remove walk the lines while tracking whether they are in the wanted section, and Render joins
 * them again. A section that appears several times is searched as one, and value lines before the
 * first header belong to none. Set does not check its arguments, so CanWrite has to be asked
 * first.
 */
#include "ini_text.h"

#include <string_view>

namespace {

std::string_view Trim(std::string_view text) {
  // Counting \r as a blank lets lines with CRLF endings parse like others, while the stored line
  // keeps its \r.
  constexpr std::string_view kBlanks = " \t\r";
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end - begin + 1);
}

// "[name]" gives name.
bool ParseSection(std::string_view line, std::string_view* section) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  *section = Trim(line.substr(1, line.size() - 2));
  return true;
}

// "name = value" gives both, trimmed; comments and blank lines give false.
bool ParseValue(std::string_view line, std::string_view* name, std::string_view* value) {
  line = Trim(line);
  if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[')
    return false;
  // The first = splits the line, so "a = b=c" gives the name a and the value b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *name = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

}  // namespace

IniText::IniText(const std::string& text) {
  size_t start = 0;
  // A final newline adds no empty line, and text that lacks one gains it in Render.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines_.emplace_back(text, start, end - start);
    start = end + 1;
  }
}

bool IniText::Find(const std::string& section, const std::string& name,
                   std::string* value) const {
  bool inSection = false;
  for (const std::string& line : lines_) {
    std::string_view current, lineName, lineValue;
    if (ParseSection(line, &current)) {
      inSection = current == section;
    } else if (inSection && ParseValue(line, &lineName, &lineValue) && lineName == name) {
      value->assign(lineValue);
      return true;
    }
  }
  return false;
}

bool IniText::Remove(const std::string& section, const std::string& name) {
  bool inSection = false;
  bool removed = false;
  for (size_t i = 0; i < lines_.size();) {
    std::string_view current, lineName, lineValue;
    if (ParseSection(lines_[i], &current)) {
      inSection = current == section;
    } else if (inSection && ParseValue(lines_[i], &lineName, &lineValue) && lineName == name) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
      // Skips the increment, because erase has moved the next line to index i.
      continue;
    }
    ++i;
  }
  return removed;
}

void IniText::Set(const std::string& section, const std::string& name,
                  const std::string& value) {
  const std::string newLine = name + " = " + value;
  bool inSection = false;
  size_t insertAt = lines_.size();
  bool sectionFound = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view current, lineName, lineValue;
    if (ParseSection(lines_[i], &current)) {
      inSection = current == section;
      if (inSection && !sectionFound) {
        sectionFound = true;
        insertAt = i + 1;
      }
    } else if (inSection) {
      if (ParseValue(lines_[i], &lineName, &lineValue) && lineName == name) {
        lines_[i] = newLine;
        return;
      }
      // Tracks the place after the section's last non-blank line, so a new value lands before the
      // blank lines that precede the next header. For "[A]", "x = 1", "", "[B]" it is index 2.
      if (!Trim(lines_[i]).empty()) insertAt = i + 1;
    }
  }
  if (sectionFound) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
    return;
  }
  lines_.push_back("[" + section + "]");
  lines_.push_back(newLine);
}

std::string IniText::Render() const {
  std::string text;
  for (const std::string& line : lines_) text.append(line).append("\n");
  return text;
}

bool IniText::CanWrite(const std::string& section, const std::string& name,
                       const std::string& value) {
  // A line break would split the text into further lines, which could read as sections or values
  // of their own.
  auto oneLine = [](const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; };
  // Parsing trims outer blanks, so text that has them would not read back the same.
  auto trimmed = [](const std::string& s) { return Trim(s) == std::string_view(s); };
  if (!oneLine(section) || !oneLine(name) || !oneLine(value)) return false;
  if (section.empty() || !trimmed(section) || section.find(']') != std::string::npos) return false;
  if (name.empty() || !trimmed(name) || name.find('=') != std::string::npos) return false;
  // A name starting like this would make the line read as a comment or a section header.
  if (name.front() == ';' || name.front() == '#' || name.front() == '[') return false;
  return trimmed(value);
}
