// Installs the job manager's hooks into the runtime when the library loads:
// the quit-flag checker asks job-control clients, EvEvent records events.
#include "job_manager.h"
#include "jobclient/job_ctrl_client.h"
#include "runtime/job_hooks.h"

namespace {

bool AskQuit(TXJobCtrlClient* client) { return client->checkQuitFlag(); }

void RecordEvent(long long jobId, int eventCode, int detail, const std::string& arguments) {
  (void)jobclient::Record(
      jobId, "event",
      jobclient::Format("code=0x%08X detail=%d arguments=[%s]",
                        static_cast<unsigned int>(eventCode), detail, arguments.c_str()));
}

const runtime::JobManagerHooks kHooks{AskQuit, RecordEvent};

struct Installer {
  Installer() { runtime::SetJobManagerHooks(&kHooks); }
};

const Installer g_installer;

}  // namespace
