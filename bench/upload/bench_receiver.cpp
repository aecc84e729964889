/*
 * Takes messages from the network server's callback, moves each XML message to a pool worker, and
 * there answers it or receives files into a directory below the store. The callback wraps the
 * message in a heap item that the worker frees. A worker holds the session from acquire to
 * release, so the file transfers that follow a request run inside the handling of that request.
 */
#include "bench_receiver.h"

#include <cstdio>

#include "foundation/path.h"
#include "messages/message_classes.h"
#include "network/filexfer_request.h"
#include "network/tx_network.h"
#include "shipping/upload_messages.h"

namespace benchupload {

namespace {

constexpr int kLimitSecs = 600;

}  // namespace

struct BenchReceiver::Item {
  BenchReceiver* self;
  CTxNetworkServer* server;
  int64_t handle;
  WQMessageBase* message;
};

CZuError BenchReceiver::Start(const std::string& client) {
  client_ = client;
  CZuError err = pool_.initThreadPool("BenchReceiver", 64, 0, 32, 0);
  if (err.IsError()) return err.Push(FX_HERE);
  server_ = std::make_unique<CTxNetworkServer>(
      [this](int kind, CTxNetworkServer* server, int64_t handle, WQMessageBase* message) {
        if (kind != CTxNetworkServer::kXmlMessage) return;
        auto* item = new Item{this, server, handle, message};
        // The handle is the work key. If queuing fails, HandleStatic will not run for this item,
        // so buffer and item are freed here.
        if (pool_.doWork(static_cast<uint64_t>(handle), &BenchReceiver::HandleStatic, item,
                         nullptr)
                .IsError()) {
          server->CleanXmlBuffer(item->message);
          delete item;
        }
      });
  err = server_->Start(client, "LogManager");
  if (err.IsError()) return err.Push(FX_HERE);
  return CZuError::Success();
}

// The order matters: the server stops first, then the pool drains, and the server object goes last
// because queued items still use its raw pointer.
void BenchReceiver::Stop() {
  if (server_ != nullptr) server_->Stop();
  pool_.waitForAllThreads(true, true, true, -1);
  server_.reset();
}

void* BenchReceiver::HandleStatic(void* arg) {
  std::unique_ptr<Item> item(static_cast<Item*>(arg));
  item->self->Handle(item->server, item->handle, *item->message);
  // Handle only borrows the message, so its buffer is released after it returns, also for tags it
  // ignores.
  item->server->CleanXmlBuffer(item->message);
  return nullptr;
}

void BenchReceiver::Handle(CTxNetworkServer* server, int64_t handle, WQMessageBase& message) {
  const uint32_t tag = message.getTagID();
  // Other tags leave before a session is acquired, so they have nothing to release.
  if (tag != Indexing::TransferFileReq::kTag && tag != Indexing::TransferStatusReq::kTag &&
      tag != WQSession::CloseNotice::kTag) {
    return;
  }
  CTxNetwork* session = nullptr;
  if (server->AcquireSession(handle, &session).IsError()) return;
  bool timedOut = false;
  if (tag == Indexing::TransferFileReq::kTag) {
    const std::string file = message.getstring(2, 2, tag, 0x25c627);
    WQMessageBase* info = message.getObjectAccessor(true, false, 3, 6, tag, 0xc4684e,
                                                    Indexing::StreamInfo::kModule,
                                                    Indexing::StreamInfo::kNumber);
    const std::string dir = CZuPath::Append(
        storeDir_, info == nullptr ? "none" : I2::UploadMessages::StreamName(*info)).str();
    // A name already present in the stream's directory gets answer 0 and no receive; a new one
    // gets 1, then one Receive.
    const bool needed = !CZuPath::Exists(CZuPath::Append(dir, file).str());
    Indexing::TransferFileResp answer;
    answer.setint64(2, 5, needed ? 1 : 0, Indexing::TransferFileResp::kTag, 0x32326c);
    if (!session->SendXMLMessage(&answer, 0, kLimitSecs, timedOut).IsError() && needed) {
      Receive(*session, dir);
    }
  } else if (tag == Indexing::TransferStatusReq::kTag) {
    const int64_t files = message.getint64(1, tag, 0x26e28);
    const std::string dir = CZuPath::Append(storeDir_, "baseline").str();
    // A failed Receive still uses up one of the announced files; a lost connection ends the loop
    // early.
    for (int64_t i = 0; i < files && session->IsConnectionGood(); ++i) Receive(*session, dir);
  } else {
    static_cast<void>(session->ReplyDisconnect(30, timedOut));
  }
  static_cast<void>(server->ReleaseSession(handle));
}

void BenchReceiver::Receive(CTxNetwork& session, const std::string& directory) {
  txsFilexferRequest record;
  if (I2::Utils::ReceiveIndexUploadRequest(&session, record, kLimitSecs).IsError()) return;
  // Replaces the destination the sender named, so the receiver decides where the file lands.
  std::snprintf(record.destPath, sizeof(record.destPath), "%s", directory.c_str());
  bool timedOut = false;
  CZuError err = session.PutFileResponse(true, record, client_, kLimitSecs, timedOut);
  if (err.IsError()) std::fprintf(stderr, "bench receiver: %s\n", err.AsString().c_str());
}

}  // namespace benchupload
