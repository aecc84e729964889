// TXPlatformInfo: registry values by section and name. The registry is the
// INI file "registry.ini" of the site folder; this machine's own file
// machines/<client>/registry.ini overrides it value by value. Every read goes
// to the files, so a value changed while the process runs is seen at once.
// One object per use (usually on the stack); not shared between threads.
// Each read returns non-zero when the value was found and leaves the output
// untouched otherwise; getLastError() then tells why (2: no such value,
// 13: a value that is not of the asked kind, else the errno of a file read).
#pragma once

#include <cstdint>
#include <string>

class TXPlatformInfo {
 public:
  // A signed 32-bit integer, decimal or 0x-hexadecimal.
  int getRegInt(const std::string& section, const std::string& name, int* value);
  // An integer (non-zero is true) or one of true/false, yes/no, on/off.
  int getBoolean(const std::string& section, const std::string& name, bool* value);
  // The value's text, blanks at both ends removed.
  int getString(const std::string& section, const std::string& name, std::string* value);
  // An unsigned number, decimal or 0x-hexadecimal; a leading minus wraps as
  // strtoul does.
  int getNumber(const std::string& section, const std::string& name, unsigned long* value);

  // Reads through the unsigned-long form and stores its low 32 bits.
  int getNumber(const std::string& section, const std::string& name, int* value) {
    unsigned long number = 0;
    int found = getNumber(section, name, &number);
    if (found != 0) *value = static_cast<int32_t>(static_cast<uint32_t>(number));
    return found;
  }

  // The mangled host name of the machine of clientName: true when the site
  // has that machine (its folder machines/<clientName>). In this world a
  // machine's host name is its client name, so the name is the plain client
  // name, which the host-name splitter reads as host and client, numbers 0.
  bool getClientHostNameMangled(const std::string& clientName, std::string& hostName);

  int64_t getLastError() const { return lastError_; }

 private:
  // The raw text of a value, machine file first, then the site file.
  bool Lookup(const std::string& section, const std::string& name, std::string* raw);

  int64_t lastError_ = 0;
};
