// The arguments of one command of the site's consoles (lm-site,
// lm-sim-jobmgr): positional words, "--name value" options and "--name"
// flags, checked against what the command accepts; and the console's run of
// the command its first word names. Parsing is pure; RunConsole prints.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace lmsite {

using Words = std::vector<std::string>;

// A command of a console: its name and what runs it on the words after it.
struct ConsoleCommand {
  const char* name;
  CZuError (*run)(const Words& words);
};

// Runs the command argv[1] names on the words after it. Prints a failure as
// "<program> <command>: <messages>", usage on a bad command line. Exit
// status: 0 done, 1 failed, 2 bad command line (error 22 or no command).
int RunConsole(const char* program, int argc, char** argv,
               const std::vector<ConsoleCommand>& commands, const char* usage);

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
