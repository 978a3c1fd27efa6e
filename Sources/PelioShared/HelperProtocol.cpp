// The snapshot reply written straight to its port; the fixed names, and how they relate.
#include "HelperProtocol.h"

#include "WireProtocol.h"

namespace pelio {
namespace {

constexpr bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

static_assert(endsWith(HelperConstants::machService, ".pelio.helper"), "service name ends in .pelio.helper");
static_assert(HelperConstants::daemonPlist.substr(0, HelperConstants::machService.size()) ==
                      HelperConstants::machService &&
                  HelperConstants::daemonPlist.size() == HelperConstants::machService.size() + 6 &&
                  endsWith(HelperConstants::daemonPlist, ".plist"),
              "property list name is the service name and .plist");
static_assert(HelperConstants::teamID.size() == 10, "team ID has ten characters");

// A port that hands what it sends to a callable, with the tests it was given.
class CallbackPort final : public ReplyPort {
 public:
  CallbackPort(PortDelivery deliver, std::function<bool()> wanted, std::function<bool()> room)
      : deliver_(std::move(deliver)), wanted_(std::move(wanted)), room_(std::move(room)) {}
  bool wanted() override { return !wanted_ || wanted_(); }
  bool hasRoom() override { return !room_ || room_(); }

 private:
  void deliver(std::string head, std::string body) override { deliver_(std::move(head), std::move(body)); }

  PortDelivery deliver_;
  std::function<bool()> wanted_;
  std::function<bool()> room_;
};

}  // namespace

ReplyPort::~ReplyPort() = default;

std::shared_ptr<ReplyPort> makeCallbackPort(PortDelivery deliver, std::function<bool()> wanted,
                                            std::function<bool()> room) {
  return std::make_shared<CallbackPort>(std::move(deliver), std::move(wanted), std::move(room));
}

SnapshotReply::SnapshotReply(Send send, Test wanted, Test room) {
  if (!send) return;
  port_ = makeCallbackPort(
      [send = std::move(send)](std::string head, std::string body) {
        // The head ends in the payload's present byte; the body is the document.
        const bool present = !head.empty() && head.back() == '\1';
        send(present ? std::optional<std::string>(std::move(body)) : std::nullopt);
      },
      std::move(wanted), std::move(room));
}

void SnapshotReply::operator()(std::optional<std::string> json) const {
  if (!port_) return;
  std::string head = snapshotReplyHead(requestId_, json);
  port_->send(std::move(head), json ? std::move(*json) : std::string());
}

}  // namespace pelio
