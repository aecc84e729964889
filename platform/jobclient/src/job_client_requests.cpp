// TXJobClient::processXmlReq: the job manager's answers to XML requests.
#include "job_manager.h"
#include "jobclient/job_client.h"
#include "messages/message_classes.h"
#include "runtime/logging.h"

namespace {

// The field calls below pass the tag of the message they work on: request, answer or list entry.
constexpr uint32_t kVmRequestTag = JobManager::VMInfoReq::kTag;
constexpr uint32_t kVmAnswerTag = JobManager::VMInfoResp::kTag;
constexpr uint32_t kVmEntryTag = JobManager::VMUpdateInfo::kTag;

// Fills entry (made in place in the answer's list: no copies of 20,000
// entries) with vm.
void FillVmEntry(const SiteJobVm& vm, WQMessageBase& entry) {
  entry.setstring(2, 2, vm.description, kVmEntryTag, 0x80c9e2);
  // Flags travel as the integers 1 and 0, here and for sizeSet.
  entry.setint64(6, 6, vm.skip ? 1 : 0, kVmEntryTag, 0x32bc12);
  entry.setstring(15, 33, vm.guid, kVmEntryTag, 0x218e89);
  entry.setint64(20, 50, vm.size, kVmEntryTag, 0x80f5d9);
  entry.setint64(30, 63, vm.sizeSet ? 1 : 0, kVmEntryTag, 0x6a254d);
  entry.setstring(44, 98, vm.dbGroup, kVmEntryTag, 0xe949e9);
}

}  // namespace

// Checks the request, reads the machines, then builds the answer. *response is assigned last, so
// each return of 0 leaves it untouched. A job without virtual machines still gets an answer, with
// an empty list, and the result 1.
int TXJobClient::processXmlReq(WQMessageBase& request, WQMessageBase** response) {
  if (response == nullptr || request.getTagID() != kVmRequestTag) return 0;
  const long long jobId = GetJobID();
  I2::Utils::DbgLogger logger;
  // A registered client answers for its own job only; field 1 of the request must name it.
  if (!IsRegistered() || request.getint64(1, kVmRequestTag, 0x9a998) != jobId) {
    LM_LOG_JOB(logger, -1, jobId,
               "Job manager: virtual-machine list refused (client not registered for job %lld)",
               static_cast<long long>(request.getint64(1, kVmRequestTag, 0x9a998)));
    return 0;
  }
  std::vector<SiteJobVm> vms;
  // Read before the answer is allocated, so a failed read leaves nothing to free.
  if (jobclient::ListVms(jobId, vms).IsError()) return 0;
  auto* answer = new JobManager::VMInfoResp();
  // A reference to the list inside the answer: what is added here is already part of it, with no
  // copying back.
  std::vector<WQMessageBase>& entries =
      answer->getlistobject(3, 3, kVmAnswerTag, 0x6494ec, true);
  // Reserving for the full count keeps the vector from growing, and so moving its filled entries,
  // inside the loop.
  entries.reserve(vms.size());
  for (const SiteJobVm& vm : vms) {
    entries.emplace_back(JobManager::VMUpdateInfo::kModule, JobManager::VMUpdateInfo::kNumber);
    FillVmEntry(vm, entries.back());
  }
  *response = answer;
  return 1;
}
