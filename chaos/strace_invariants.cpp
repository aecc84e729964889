/*
 * Turns strace output into the paths a traced process changed and reports those that lie outside
 * the site. NothingWrittenOutsideSite reads each trace line by line, joins the halves of an
 * interrupted call, follows chdir for each pid and hands the other calls to WrittenPaths. That
 * looks the call up in Shapes, drops it if it failed or only read, and resolves its operands; the
 * results are then tested against the site folder and Allowed. Lines have to be taken in file
 * order, because both the joining and the working folder depend on what the same pid did earlier.
 */
#include "strace_invariants.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "verdict_support.h"

namespace chaos {

namespace {

// Where a call's path operands are: the index of the folder descriptor
// that anchors it (-1: the working folder) and of the path.
struct Operand {
  int dirFd;
  int path;
};

// Describes how to read one kind of call by argument index, counted from 0. Only names the call
// changes belong in written: link and symlink list the new name but not the existing target, while
// rename lists both, since the old name disappears.
struct CallShape {
  std::vector<Operand> written;
  int flags = -1;       // the open flags' index; -1: always a write
  bool opens = false;   // the result is a descriptor of the path
};

// A call missing from this table counts as writing nothing, so a further kind of call is checked
// only once it has an entry here. In renameat2, for example, {0, 1} and {2, 3} say that argument 0
// anchors the path in argument 1 and argument 2 the path in argument 3.
const std::map<std::string, CallShape>& Shapes() {
  static const std::map<std::string, CallShape> shapes = {
      {"open", {{{-1, 0}}, 1, true}},
      {"openat", {{{0, 1}}, 2, true}},
      {"openat2", {{{0, 1}}, 2, true}},
      {"creat", {{{-1, 0}}, -1, true}},
      {"rename", {{{-1, 0}, {-1, 1}}, -1, false}},
      {"renameat", {{{0, 1}, {2, 3}}, -1, false}},
      {"renameat2", {{{0, 1}, {2, 3}}, -1, false}},
      {"unlink", {{{-1, 0}}, -1, false}},
      {"unlinkat", {{{0, 1}}, -1, false}},
      {"rmdir", {{{-1, 0}}, -1, false}},
      {"mkdir", {{{-1, 0}}, -1, false}},
      {"mkdirat", {{{0, 1}}, -1, false}},
      {"mknod", {{{-1, 0}}, -1, false}},
      {"mknodat", {{{0, 1}}, -1, false}},
      {"link", {{{-1, 1}}, -1, false}},
      {"linkat", {{{2, 3}}, -1, false}},
      {"symlink", {{{-1, 1}}, -1, false}},
      {"symlinkat", {{{1, 2}}, -1, false}},
      {"truncate", {{{-1, 0}}, -1, false}},
  };
  return shapes;
}

// The call's arguments, split at the top level (not inside quotes,
// brackets, braces or a descriptor's <path>).
std::vector<std::string> Arguments(const std::string& args) {
  // Starting with one empty piece keeps out.back() valid from the first character; an empty text
  // therefore gives one empty argument, not none.
  std::vector<std::string> out(1);
  int depth = 0;
  bool quoted = false;
  // For example, 5</a,b>, "x,y", O_RDWR splits into three arguments: the first comma is at depth 1
  // and the one in "x,y" is quoted, so neither separates.
  for (size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (quoted) {
      out.back() += c;
      // An escaped character is taken along with its backslash, so an escaped quote in a path does
      // not end the quoted text.
      if (c == '\\' && i + 1 < args.size()) out.back() += args[++i];
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '[' || c == '{' || c == '<' || c == '(') ++depth;
    else if (c == ']' || c == '}' || c == '>' || c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back();
      // The space after the comma is dropped, because Unquote accepts an argument only if its very
      // first character is the quote.
      if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
      continue;
    }
    out.back() += c;
  }
  return out;
}

// The text of a quoted argument ("..." with strace's escapes); false when
// it is not one.
bool Unquote(const std::string& arg, std::string& text) {
  if (arg.size() < 2 || arg.front() != '"') return false;
  text.clear();
  for (size_t i = 1; i < arg.size() && arg[i] != '"'; ++i) {
    if (arg[i] == '\\' && i + 1 < arg.size()) ++i;
    text += arg[i];
  }
  return true;
}

// The path strace -y gives a descriptor ("5</a/b>", "AT_FDCWD</a>").
std::string DescriptorPath(const std::string& arg) {
  // Searching for the first "<" and the last ">" keeps a path whole that contains either
  // character. An empty result means no path was given.
  const size_t open = arg.find('<');
  const size_t close = arg.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close <= open) return "";
  return arg.substr(open + 1, close - open - 1);
}

// Works on the text alone, without touching the disk, so it also serves for paths that no longer
// exist: "/a/./b/../c" becomes "/a/c".
std::string Normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// The added slash keeps siblings apart: "/s/site2/x" is not inside "/s/site". Both paths must
// already be normal, and folder must come without a trailing slash.
bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// Expects a path already made normal, since it compares plain text; the record's path from the
// environment is normalised here for the same reason.
bool Allowed(const std::string& path, const std::vector<std::string>& machines) {
  if (path == "/dev/null" || Inside(path, "/proc")) return true;
  const char* record = std::getenv("LM_SEMAPHORE_RECORD");
  if (record != nullptr && *record != '\0' && path == Normal(record)) return true;
  const std::string shm = "/dev/shm/sem.";
  if (path.rfind(shm, 0) != 0) return false;
  const std::string name = path.substr(shm.size());
  if (name.size() == 6 && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
                              std::string::npos) {
    return true;
  }
  if (name.rfind("AIcompletedEvent_", 0) == 0) return true;
  // The dash after the machine name is part of the match, so machine "lm1" does not also admit
  // "lmidle-lm10-...".
  for (const std::string& machine : machines)
    if (name.rfind("lmidle-" + machine + "-", 0) == 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> WrittenPaths(const std::string& call, const std::string& cwd) {
  const size_t open = call.find('(');
  const size_t result = call.rfind(") = ");
  if (open == std::string::npos || result == std::string::npos || result < open) return {};
  const auto shape = Shapes().find(call.substr(0, open));
  if (shape == Shapes().end()) return {};
  const std::string returned = call.substr(result + 4);
  // A failed call changed nothing, and "?" stands where strace has no result to show, so neither
  // yields a path.
  if (returned.rfind("-1", 0) == 0 || returned.rfind("?", 0) == 0) return {};
  const std::vector<std::string> args = Arguments(call.substr(open + 1, result - open - 1));
  // For calls with open flags, one of these four names must appear in the flags argument. O_CREAT
  // counts even beside read-only access, because it can make a file. The names are searched as
  // text, which also works for openat2, whose flags sit inside a braced structure that Arguments
  // leaves in one piece.
  if (shape->second.flags >= 0) {
    const size_t at = static_cast<size_t>(shape->second.flags);
    const std::string flags = at < args.size() ? args[at] : "";
    if (flags.find("O_WRONLY") == std::string::npos && flags.find("O_RDWR") == std::string::npos &&
        flags.find("O_CREAT") == std::string::npos && flags.find("O_TRUNC") == std::string::npos) {
      return {};
    }
  }
  // The descriptor in the result names the file that was really opened, so it is preferred to the
  // path as the caller wrote it. The operands are used only if the result carries no path.
  if (shape->second.opens) {
    const std::string opened = DescriptorPath(returned);
    if (!opened.empty()) return {Normal(opened)};
  }
  std::vector<std::string> paths;
  for (const Operand& operand : shape->second.written) {
    std::string path;
    // An operand that is absent or not printed as a quoted string is passed over; the call's other
    // operands still count.
    if (static_cast<size_t>(operand.path) >= args.size() || !Unquote(args[operand.path], path))
      continue;
    // A relative path hangs on its folder descriptor if the call has one: 5</a/b> with "x" gives
    // "/a/b/x". Otherwise it hangs on cwd.
    if (path.empty() || path[0] != '/') {
      const std::string base = operand.dirFd >= 0 && static_cast<size_t>(operand.dirFd) < args.size()
                                   ? DescriptorPath(args[operand.dirFd])
                                   : cwd;
      path = base + "/" + path;
    }
    paths.push_back(Normal(path));
  }
  return paths;
}

Verdict NothingWrittenOutsideSite(const std::string& root, bool traced,
                                  const std::vector<std::string>& traces,
                                  const std::vector<std::string>& machines) {
  const std::string name = "nothing-written-outside-site";
  if (!traced) return {name, "", "skipped: no strace"};
  Offenders offenders;
  char here[4096];
  // A pid with no chdir seen so far in the trace is taken to be in this process's own working
  // folder.
  const std::string start = ::getcwd(here, sizeof here) != nullptr ? here : "/";
  const std::string site = Normal(root);
  std::error_code err;
  // The site's path with symbolic links resolved, kept beside the lexical one because paths strace
  // gives for descriptors are resolved, while those in quoted operands are as the caller wrote
  // them.
  const std::string real = std::filesystem::weakly_canonical(root, err).string();
  size_t calls = 0;
  for (const std::string& trace : traces) {
    std::ifstream in(trace);
    if (!in) {
      offenders.Add("cannot read " + trace);
      continue;
    }
    std::map<std::string, std::string> unfinished;  // pid -> the call's first part
    std::map<std::string, std::string> cwds;        // pid -> its working folder
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string pid = line.substr(0, space);
      std::string call = line.substr(space + 1);
      const std::string cut = " <unfinished ...>";
      // Calls of several pids can interleave, so the first half waits under its pid until the
      // "resumed" line brings the rest. The size test keeps the subtraction from wrapping on short
      // lines.
      if (call.size() > cut.size() && call.compare(call.size() - cut.size(), cut.size(), cut) == 0) {
        unfinished[pid] = call.substr(0, call.size() - cut.size());
        continue;
      }
      if (call.rfind("<... ", 0) == 0) {
        const size_t resumed = call.find(" resumed>");
        if (resumed == std::string::npos) continue;
        // The 9 skips " resumed>", leaving the remaining arguments and the result to be appended.
        // If no first half was stored, only the tail is left; a tail such as ") = 0" has no
        // opening parenthesis and gives no path.
        call = unfinished[pid] + call.substr(resumed + 9);
        unfinished.erase(pid);
      }
      ++calls;
      const std::string cwd = cwds.count(pid) != 0 ? cwds[pid] : start;
      // Only a successful chdir moves the pid; a relative target is resolved against the folder
      // the pid was in before.
      if (call.rfind("chdir(\"", 0) == 0 && call.find(") = 0") != std::string::npos) {
        std::string to;
        Unquote(call.substr(6, call.find(')') - 6), to);
        cwds[pid] = to[0] == '/' ? Normal(to) : Normal(cwd + "/" + to);
        continue;
      }
      for (const std::string& path : WrittenPaths(call, cwd)) {
        // An empty real must not reach Inside: the prefix would then be just "/", and every
        // absolute path would pass as inside the site.
        if (Inside(path, site) || (!real.empty() && Inside(path, real)) || Allowed(path, machines))
          continue;
        offenders.Add(call.substr(0, call.find('(')) + " of " + path + " (" +
                      trace.substr(trace.rfind('/') + 1) + ")");
      }
    }
  }
  // Traces without a single call prove nothing, so they are a breach. An unreadable trace has
  // already been reported and does not need this second message.
  if (calls == 0 && offenders.Count() == 0) offenders.Add("the traces hold no call");
  return {name, offenders.Breach()};
}

}  // namespace chaos
