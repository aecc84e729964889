/*
 * Parses a console's command line and dispatches it. RunConsole picks the command and hands it the
 * remaining words; the command splits them with ParseCommandArgs, then checks values with
 * RequireValues, ParseNumber or ParseYesNo. Bad input is reported with error 22, which travels
 * back through the command's result and becomes exit status 2.
 */
#include "command_args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lmsite {

int RunConsole(const char* program, int argc, char** argv,
               const std::vector<ConsoleCommand>& commands, const char* usage) {
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  for (const ConsoleCommand& command : commands) {
    if (std::strcmp(argv[1], command.name) != 0) continue;
    // For "lm-site upgrade D", argv[1] is "upgrade" and the words start at argv[2], so the command
    // sees just "D".
    CZuError err = command.run(Words(argv + 2, argv + argc));
    if (err.IsError()) {
      std::fprintf(stderr, "%s %s: %s\n", program, command.name,
                   err.AsString(kErrorFormatMessages).c_str());
      return FXErrorUtil::GetErrNo(err) == 22 ? 2 : 1;
    }
    return 0;
  }
  std::fprintf(stderr, "%s: unknown command [%s]\n", program, argv[1]);
  std::fputs(usage, stderr);
  return 2;
}

std::string CommandArgs::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

CZuError ParseCommandArgs(const std::vector<std::string>& words,
                          const std::vector<OptionRule>& rules, CommandArgs& args) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A single dash does not make an option: "-5" is positional, and so is an empty word.
    if (word.compare(0, 2, "--") != 0) {
      args.positional.push_back(word);
      continue;
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : rules) {
      if (word == candidate.name) rule = &candidate;
    }
    if (rule == nullptr)
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Unknown option [%s]", word.c_str());
    // A name is stored in values or in flags depending on its rule, so both are searched for a
    // repeat.
    if (args.Has(word) || args.Flag(word))
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Option [%s] given twice", word.c_str());
    if (!rule->takesValue) {
      args.flags.insert(word);
      continue;
    }
    if (i + 1 >= words.size())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Option [%s] needs a value", word.c_str());
    // The next word is taken whatever it looks like, so "--days -5" gives "-5"; the increment
    // keeps the loop from reading it again.
    args.values[word] = words[++i];
  }
  return CZuError::Success();
}

CZuError RequireValues(const CommandArgs& args, const std::vector<std::string>& required) {
  for (const std::string& name : required) {
    // Value gives "" for an absent option too, so an option given an empty value is refused as
    // well.
    if (args.Value(name).empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Option [%s] is required", name.c_str());
  }
  return CZuError::Success();
}

CZuError ParseNumber(const std::string& option, const std::string& text, uint64_t maximum,
                     uint64_t& value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  // strtoull would turn "-1" into a huge number, hence the test for a minus. errno shows overflow,
  // and *end shows trailing text, as in "12x". On failure value is left as it was.
  if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0' || number > maximum) {
    return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Option [%s] needs a number up to %llu, not [%s]",
                                   option.c_str(), static_cast<unsigned long long>(maximum),
                                   text.c_str());
  }
  value = number;
  return CZuError::Success();
}

CZuError ParseYesNo(const std::string& option, const std::string& text, bool& value) {
  if (text == "yes" || text == "no") {
    value = text == "yes";
    return CZuError::Success();
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, 22, "Option [%s] takes yes or no, not [%s]",
                                 option.c_str(), text.c_str());
}

}  // namespace lmsite
