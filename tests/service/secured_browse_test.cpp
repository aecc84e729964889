// Secured (signed) browse requests: the platform handler's checks, and the
// dispatcher's branch that refuses a request that fails them (status 3,
// code 30, error 22 to the host) and hands an accepted one on as the plain
// browse request it carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "indexclient/secured_message_handler.h"
#include "messages/catalogue.h"
#include "messages/message_classes.h"
#include "request_messages.h"
#include "service_fixture.h"
#include "testsupport/wait_until.h"

namespace svctest {
namespace {

using I2::SecuredMessageHandler;
constexpr uint32_t kSecured = databrowse::SecuredBrowseRequest::kTag;
constexpr uint32_t kReply = databrowse::BrowseResponse::kTag;
const std::string kKey(64, 'k');

// A secured request carrying text, signed with key for client and user.
std::unique_ptr<databrowse::SecuredBrowseRequest> Signed(const std::string& text,
                                                         const std::string& key,
                                                         const std::string& client, int64_t user) {
  auto secured = std::make_unique<databrowse::SecuredBrowseRequest>();
  secured->setstring(10, 28, text, kSecured, 0xf828ab);
  secured->setstring(9, 27, SecuredMessageHandler::SignAttributes(key, text, client, user), kSecured,
                     0x7f09d4);
  return secured;
}

std::string Text(const WQMessageBase& message) {
  std::string text;
  EXPECT_EQ(message.serialize(text, false), 0);
  return text;
}

class SecuredBrowseTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    SetRegistry(SecuredMessageHandler::kKeySection, SecuredMessageHandler::kKeyName, kKey);
  }
  // Verifies and converts as the dispatcher does; the user id of the
  // converted request, or a word saying where it stopped.
  static std::string Check(SecuredMessageHandler& handler, databrowse::SecuredBrowseRequest& secured,
                           const std::string& peer) {
    std::string request = SecuredMessageHandler::ProtectedRequest(secured);
    std::string attributes = SecuredMessageHandler::ProtectedAttributes(secured);
    if (!handler.verifySignature(request, attributes)) return "signature";
    if (!handler.verifyCallerIntegrity(peer, &secured)) return "caller";
    std::unique_ptr<WQMessageBase> browse(handler.convertSecuredToRegularBrowse(&secured));
    if (browse == nullptr) return "conversion";
    if (browse->getTagID() != databrowse::BrowseRequest::kTag) return "class";
    WQMessageBase* options = browse->getObjectAccessor(
        true, false, 11, 11, databrowse::BrowseRequest::kTag, 0x19066b,
        databrowse::BrowseAdvancedOptions::kModule, databrowse::BrowseAdvancedOptions::kNumber);
    return "user " + std::to_string(options == nullptr ? -1
                                                       : options->getint64(1, databrowse::BrowseAdvancedOptions::kTag,
                                                                           0xbc3f5f));
  }
};

TEST_F(SecuredBrowseTest, TheHandlerChecksSignatureThenCallerThenConverts) {
  const std::string erase = Text(*Browse(13));
  Indexing::IdxLiveUpdateReq other;
  const struct {
    const char* name;
    std::unique_ptr<databrowse::SecuredBrowseRequest> request;
    const char* peer;
    const char* want;
  } cases[] = {
      {"good", Signed(erase, kKey, "client1", 42), "client1", "user 42"},
      {"other key", Signed(erase, std::string(64, 'x'), "client1", 42), "client1", "signature"},
      // A failed signature stops before the caller check, even for the
      // right caller.
      {"claims another", Signed(erase, kKey, "client2", 42), "client1", "caller"},
      {"no peer name", Signed(erase, kKey, "client1", 42), "", "caller"},
      {"not a browse request", Signed(Text(other), kKey, "client1", 42), "client1", "conversion"},
      {"not XML", Signed("<<", kKey, "client1", 42), "client1", "conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecuredMessageHandler handler;
    EXPECT_EQ(Check(handler, *c.request, c.peer), c.want);
  }
  // Tampered after signing: text, user or client changed.
  auto tampered = Signed(erase, kKey, "client1", 42);
  tampered->setstring(10, 28, Text(*Browse(7)), kSecured, 0xf828ab);
  SecuredMessageHandler handler;
  EXPECT_EQ(Check(handler, *tampered, "client1"), "signature");
  const std::string attributes = SecuredMessageHandler::SignAttributes(kKey, erase, "client1", 42);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"42", "43"}, {"client1", "client2"}}) {
    std::string changed = attributes;
    changed.replace(changed.find(from), from.size(), to);
    auto request = Signed(erase, kKey, "client1", 42);
    request->setstring(9, 27, changed, kSecured, 0x7f09d4);
    EXPECT_EQ(Check(handler, *request, to == "client2" ? "client2" : "client1"), "signature") << to;
  }
  // Without a key (or a short one) nothing is accepted, not even what an
  // empty key signed.
  for (const char* key : {"", "short"}) {
    SetRegistry(SecuredMessageHandler::kKeySection, SecuredMessageHandler::kKeyName, key);
    auto request = Signed(erase, key, "client1", 42);
    EXPECT_EQ(Check(handler, *request, "client1"), "signature") << key;
  }
}

TEST_F(SecuredBrowseTest, TheDispatcherRefusesWhatFailsAndDispatchesTheRest) {
  ASSERT_NO_FATAL_FAILURE(StartService(true));
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string erase = Text(*Browse(13));
  const std::string tamperedText =
      "Secured browse request's system attributes have been tempered by the client.";
  const struct {
    const char* name;
    std::unique_ptr<databrowse::SecuredBrowseRequest> request;
    int64_t wantCode;        // of the reply's one error entry
    std::string wantResult;  // to the host
  } cases[] = {
      // Accepted: handled as the erase it carries, which names no database.
      {"good", Signed(erase, kKey, ClientName(), 42), 1, ""},
      {"other key", Signed(erase, std::string(64, 'x'), ClientName(), 42), 30, "[errno 22, code 0xffffffea] " + tamperedText},
      {"claims another", Signed(erase, kKey, "client2", 42), 30, "[errno 22, code 0xffffffea] " + tamperedText},
      {"not a browse request", Signed(Text(Indexing::IdxLiveUpdateReq()), kKey, ClientName(), 42), 30,
       "[errno 22, code 0xffffffea] " + tamperedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(*c.request);
    std::vector<std::unique_ptr<WQMessageBase>> replies = Drain();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0]->getTagID(), kReply);
    EXPECT_EQ(replies[0]->getint64(1, kReply, 0xaaf72a), 3);
    const std::vector<WQMessageBase>& errors = replies[0]->getlistobject(4, 7, kReply, 0x75014c, true);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getint64(1, databrowse::BrowseError::kTag, 0x9cb015), c.wantCode);
    // What the host was told: each case adds the request's result, then
    // the probe's.
    const size_t index = 2 * static_cast<size_t>(&c - cases);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return CallbackResults().size() >= index + 2; },
                                       testsupport::kWaitGuard, "the callback results"));
    const std::string result = CallbackResults()[index];
    if (c.wantResult.empty()) {
      EXPECT_EQ(result, "");
    } else {
      EXPECT_NE(result.find(c.wantResult), std::string::npos) << result;
    }
  }
}

}  // namespace
}  // namespace svctest
