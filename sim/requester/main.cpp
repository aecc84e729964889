// lm-sim-requester --site DIR --client NAME --to CLIENT --request FILE
//                  [--answers N] [--wait SECS] [--into DIR [--extract DIR] [--refuse]]
// lm-sim-requester --list ARCHIVE [--extract DIR]
//
// A requester of a log manager's services (support tools, other machines).
// FILE holds one request as XML text; it is sent on one session to the log
// manager of CLIENT, and each answer is printed on one line:
//   answer <class> <compact XML>
// It waits for N answers (1 unless told), each within SECS seconds (300
// unless told); "closed" is printed when the log manager ends the session.
// With --into, the file the log manager announces after the first answer
// is received into DIR (a plain file name only; the destination the sender
// names is not used) and reported as "file <name> <bytes>", or refused
// with --refuse ("refused <name>"); the remaining answers are read after
// it. The received 7z archive is then listed ("entry <kind> <name>", kind
// f, d or l) and, with --extract, extracted into that folder with
// libarchive's secure flags ("extracted <count>"). The listing reads every
// entry's data, so it is also the archive's check. With --list, a 7z archive
// already on disk is listed and extracted so, with no request.
// An answer whose error text is set ends the wait: no file or other answer
// follows it.
// Exit status 0 when N answers came (and the file was received, listed and
// extracted, when asked), 1 when the request could not be sent or something
// asked for did not come or failed, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "appmgr/platform_settings.h"
#include "archive_extract.h"
#include "file_receipt.h"
#include "foundation/site.h"
#include "messages/message_classes.h"
#include "messages/xml_decoder.h"
#include "network/tx_network.h"

namespace {

struct Options {
  std::string site, client, to, requestFile;
  long answers = 1;
  long waitSecs = 300;
  std::string into, extract;
  std::string list;
  bool refuse = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: lm-sim-requester --site DIR --client NAME --to CLIENT --request FILE\n"
               "                        [--answers N] [--wait SECS]\n"
               "                        [--into DIR [--extract DIR] [--refuse]]\n"
               "       lm-sim-requester --list ARCHIVE [--extract DIR]\n");
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "lm-sim-requester: %s\n", what.c_str());
  return 1;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  int words = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--refuse") o.refuse = true;
    else argv[words++] = argv[i];
  }
  argc = words;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--into") o.into = value;
    else if (arg == "--extract") o.extract = value;
    else if (arg == "--list") o.list = value;
    else if (arg == "--site") o.site = value;
    else if (arg == "--client") o.client = value;
    else if (arg == "--to") o.to = value;
    else if (arg == "--request") o.requestFile = value;
    else if (arg == "--answers") o.answers = std::atol(value);
    else if (arg == "--wait") o.waitSecs = std::atol(value);
    else return false;
  }
  if (argc % 2 != 1) return false;
  if (!o.list.empty())
    return o.site.empty() && o.client.empty() && o.to.empty() && o.requestFile.empty() &&
           o.into.empty() && !o.refuse;
  const bool fileOptions = !o.into.empty() || (o.extract.empty() && !o.refuse);
  return !o.site.empty() && !o.client.empty() && !o.to.empty() &&
         !o.requestFile.empty() && o.answers > 0 && o.waitSecs > 0 && fileOptions;
}

// Whether answer is a collection's refusal (its error text set): no file
// follows it.
bool IsRefusal(const WQMessageBase& answer) {
  struct ErrorText {
    uint32_t tag, ordinal, number;
  };
  static const ErrorText kErrorTexts[] = {
      {Indexing::CollectIdxDatabaseResp::kTag, 1, 1},
      {Indexing::CollectIdxLegacyResp::kTag, 2, 2},
  };
  constexpr uint32_t kErrorTextHash = 0xc4d208;
  for (const ErrorText& e : kErrorTexts) {
    if (answer.getTagID() == e.tag && !answer.getstring(e.ordinal, e.number, e.tag, kErrorTextHash).empty())
      return true;
  }
  return false;
}

// Reads one answer and prints it; false when none came. refused: the answer
// said the request failed.
bool PrintAnswer(CTxNetwork& session, const Options& o, bool& refused) {
  WQMessageBase* got = nullptr;
  bool timedOut = false;
  CZuError err =
      session.ReceiveXMLMessage(nullptr, got, nullptr, 0, static_cast<int>(o.waitSecs), timedOut);
  std::unique_ptr<WQMessageBase> answer(got);
  if (err.IsError() || answer == nullptr) {
    std::printf(timedOut ? "timed out\n" : "closed\n");
    return false;
  }
  std::printf("answer %s %s\n", answer->getTagName().c_str(), answer->AsString().c_str());
  std::fflush(stdout);
  refused = IsRefusal(*answer);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) return Usage();
  if (!o.list.empty()) return requester::ReportArchive(o.list, o.extract) ? 0 : 1;
  std::ifstream in(o.requestFile);
  if (!in) return Fail("cannot read " + o.requestFile);
  std::ostringstream text;
  text << in.rdbuf();
  std::string whyNot;
  std::unique_ptr<WQMessageBase> request(XMLDecoder::unSerialize(text.str(), &whyNot));
  if (request == nullptr) return Fail("not a request: " + whyNot);

  PlatformSite::Set(o.site, o.client);
  ApplyPlatformSettings("Requester");
  CTxNetwork session;
  CZuError err = session.Connect(o.to, "LogManager", 30);
  bool timedOut = false;
  if (!err.IsError()) err = session.SendXMLMessage(request.get(), 0, static_cast<int>(o.waitSecs), timedOut);
  if (err.IsError()) return Fail(err.AsString());

  long received = 0;
  bool fileDone = o.into.empty();
  bool answered = true;
  bool refused = false;
  bool fileOk = true;
  while (received < o.answers && answered && !refused) {
    answered = PrintAnswer(session, o, refused);
    if (answered) ++received;
    if (answered && !fileDone && !refused) {
      fileDone = true;
      if (!requester::ReceiveArchive(session, o.into, o.extract, o.refuse,
                                     static_cast<int>(o.waitSecs)))
        answered = fileOk = false;
    }
  }
  (void)session.Disconnect();
  std::fflush(stdout);
  return received == o.answers && fileOk ? 0 : 1;
}
