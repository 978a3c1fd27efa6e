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

// A port that hands the document to a callback, with the tests it was given.
class CallbackPort final : public ReplyPort {
 public:
  CallbackPort(SnapshotReply::Send send, SnapshotReply::Test wanted, SnapshotReply::Test room)
      : send_(std::move(send)), wanted_(std::move(wanted)), room_(std::move(room)) {}
  bool wanted() override { return !wanted_ || wanted_(); }
  bool hasRoom() override { return !room_ || room_(); }

 private:
  void deliver(std::string head, std::string body) override {
    // The head ends in the payload's present byte; the body is the document.
    const bool present = !head.empty() && head.back() == '\1';
    send_(present ? std::optional<std::string>(std::move(body)) : std::nullopt);
  }

  SnapshotReply::Send send_;
  SnapshotReply::Test wanted_;
  SnapshotReply::Test room_;
};

}  // namespace

ReplyPort::~ReplyPort() = default;

SnapshotReply::SnapshotReply(Send send, Test wanted, Test room)
    : port_(send ? std::make_shared<CallbackPort>(std::move(send), std::move(wanted), std::move(room)) : nullptr) {}

void SnapshotReply::operator()(std::optional<std::string> json) const {
  if (!port_) return;
  std::string head = snapshotReplyHead(requestId_, json);
  port_->send(std::move(head), json ? std::move(*json) : std::string());
}

}  // namespace pelio
