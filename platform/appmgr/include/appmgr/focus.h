// TXPI_Focus: which client this process plays. Safe from any thread.
#pragma once

#include <string>

class TXPI_Focus {
 public:
  // This machine's client name (the site's client name). The flag is taken
  // for the callers' form; a process plays one client here.
  static std::string getFocusClientName(bool flag);
  // The machine this process plays, as tools are told it ("-vm"): its
  // client name.
  static std::string getFocus();
  // Checks the client a job's command line names ("-cn NAME"): 0 when it
  // names none or this machine, 22 otherwise. The process keeps playing its
  // one client whatever a job's arguments say, so one job cannot change the
  // client name the process's other jobs use.
  static int setFocusClientNameFromArgs(int argc, char** argv);
};
