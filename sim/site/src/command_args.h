// The arguments of one lm-site command: positional words, "--name value"
// options and "--name" flags, checked against what the command accepts.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace lmsite {

struct OptionRule {
  const char* name;  // "--backupset"
  bool takesValue;   // false: a flag
};

struct CommandArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options given with a value
  std::set<std::string> flags;                // flags given

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  bool Flag(const std::string& name) const { return flags.count(name) != 0; }
  std::string Value(const std::string& name) const;  // "" when not given
};

// Splits words by rules. Error 22 for an unknown option, a missing value or
// an option given twice.
CZuError ParseCommandArgs(const std::vector<std::string>& words,
                          const std::vector<OptionRule>& rules, CommandArgs& args);

// Error 22 unless every name in required was given a value.
CZuError RequireValues(const CommandArgs& args, const std::vector<std::string>& required);

// A decimal number that fits the range; error 22 names the option.
CZuError ParseNumber(const std::string& option, const std::string& text, uint64_t maximum,
                     uint64_t& value);
// "yes" or "no"; error 22 names the option.
CZuError ParseYesNo(const std::string& option, const std::string& text, bool& value);

}  // namespace lmsite
