// Fuzzes the reading of polkitd's reply to CheckAuthorization: a D-Bus message of any shape, built
// with sd-bus from a fuzzed tree of values (booleans, integers, strings of any bytes, structs,
// arrays of string pairs, variants), as a method return or as an error, and sealed as a received
// message is.
//
// Byte 0 picks the shape: 0 the reply polkitd sends, (bba{ss}), with fuzzed values and details and
// maybe more after it; 1 any tree; 2 an error reply carrying any tree. The decision must be allowed
// or denied exactly for a method return whose first value is a struct of bba{ss}, as its first
// boolean says, and failed for everything else.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "PelioPlatform/linux/PolkitReply.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;

// A value of the message: a basic value, a struct of values, an a{ss} of pairs or a variant of one
// value.
struct Node {
  char type = 'b';  // b i u s r (struct) a (a{ss}) v (variant)
  std::uint64_t number = 0;
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<Node> children;

  std::string signature() const {
    switch (type) {
      case 'r': {
        std::string inner;
        for (const Node& child : children) inner += child.signature();
        return "(" + inner + ")";
      }
      case 'a':
        return "a{ss}";
      default:
        return std::string(1, type);
    }
  }
};

// Strings of any bytes: sd-bus refuses what D-Bus does not allow (invalid UTF-8, NULs), and such a
// value is then left out.
std::string anyText(FuzzedDataProvider& input) { return input.ConsumeRandomLengthString(24); }

Node randomNode(FuzzedDataProvider& input, int depth, int& budget) {
  Node node;
  --budget;
  static constexpr char kTypes[] = {'b', 'i', 'u', 's', 'r', 'a', 'v'};
  node.type = kTypes[input.ConsumeIntegralInRange<int>(0, depth >= 4 || budget <= 0 ? 3 : 6)];
  switch (node.type) {
    case 'r': {
      // D-Bus allows no empty struct.
      const int count = input.ConsumeIntegralInRange<int>(1, 4);
      for (int i = 0; i < count; ++i) node.children.push_back(randomNode(input, depth + 1, budget));
      break;
    }
    case 'v':
      node.children.push_back(randomNode(input, depth + 1, budget));
      break;
    case 'a': {
      const int count = input.ConsumeIntegralInRange<int>(0, 3);
      for (int i = 0; i < count; ++i) node.pairs.emplace_back(anyText(input), anyText(input));
      break;
    }
    case 's':
      node.text = anyText(input);
      break;
    default:
      node.number = input.ConsumeIntegral<std::uint64_t>();
      break;
  }
  return node;
}

// The reply as polkitd sends it.
Node checkReply(FuzzedDataProvider& input) {
  Node reply;
  reply.type = 'r';
  Node authorized{'b', input.ConsumeIntegralInRange<std::uint64_t>(0, 1)};
  Node challenge{'b', input.ConsumeIntegralInRange<std::uint64_t>(0, 1)};
  Node details;
  details.type = 'a';
  const int count = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < count; ++i) details.pairs.emplace_back(anyText(input), anyText(input));
  reply.children = {authorized, challenge, details};
  return reply;
}

// Appends node; false when sd-bus refuses it (a string D-Bus does not allow), which leaves the
// message unusable.
bool append(sd_bus_message* message, const Node& node) {
  switch (node.type) {
    case 'b': {
      const int value = node.number & 1;
      return sd_bus_message_append_basic(message, 'b', &value) >= 0;
    }
    case 'i': {
      const auto value = static_cast<std::int32_t>(node.number);
      return sd_bus_message_append_basic(message, 'i', &value) >= 0;
    }
    case 'u': {
      const auto value = static_cast<std::uint32_t>(node.number);
      return sd_bus_message_append_basic(message, 'u', &value) >= 0;
    }
    case 's':
      return sd_bus_message_append_basic(message, 's', node.text.c_str()) >= 0;
    case 'r': {
      const std::string signature = node.signature();
      if (sd_bus_message_open_container(message, 'r', signature.substr(1, signature.size() - 2).c_str()) < 0) return false;
      for (const Node& child : node.children) {
        if (!append(message, child)) return false;
      }
      return sd_bus_message_close_container(message) >= 0;
    }
    case 'v':
      if (sd_bus_message_open_container(message, 'v', node.children[0].signature().c_str()) < 0) return false;
      return append(message, node.children[0]) && sd_bus_message_close_container(message) >= 0;
    case 'a':
      if (sd_bus_message_open_container(message, 'a', "{ss}") < 0) return false;
      for (const auto& [key, value] : node.pairs) {
        if (sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str()) < 0) return false;
      }
      return sd_bus_message_close_container(message) >= 0;
  }
  return false;
}

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// A connection only messages are made on: sd-bus makes none for a bus that was never started, and
// this one is started on one end of a socket pair whose other end nobody reads.
sd_bus* messageBus() {
  static sd_bus* bus = [] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) std::abort();
    sd_bus* made = nullptr;
    if (sd_bus_new(&made) < 0 || sd_bus_set_fd(made, ends[0], ends[0]) < 0 || sd_bus_start(made) < 0) std::abort();
    return made;
  }();
  return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int shape = data[0] % 3;
  FuzzedDataProvider input(data + 1, size - 1);
  std::vector<Node> values;
  int budget = 40;
  if (shape == 0) {
    values.push_back(checkReply(input));
  }
  const int more = input.ConsumeIntegralInRange<int>(shape == 0 ? 0 : 1, 3);
  for (int i = 0; i < more && budget > 0; ++i) values.push_back(randomNode(input, 0, budget));

  sd_bus_message* raw = nullptr;
  const std::uint8_t type = shape == 2 ? SD_BUS_MESSAGE_METHOD_ERROR : SD_BUS_MESSAGE_METHOD_RETURN;
  check(sd_bus_message_new(messageBus(), &raw, type) >= 0, "a message is made");
  std::unique_ptr<sd_bus_message, MessageUnref> message(raw);
  for (const Node& value : values) {
    if (!append(message.get(), value)) return 0;
  }
  if (sd_bus_message_seal(message.get(), 1, 0) < 0) return 0;
  check(sd_bus_message_rewind(message.get(), 1) >= 0, "a sealed message reads from its start");

  platform::AuthorizationDecision expected = platform::AuthorizationDecision::failed;
  if (shape != 2 && values.front().signature() == "(bba{ss})") {
    expected = (values.front().children[0].number & 1) != 0 ? platform::AuthorizationDecision::allowed
                                                            : platform::AuthorizationDecision::denied;
  }
  check(platform::decisionOfCheckReply(message.get()) == expected,
        "allowed or denied only by a method return of (bba{ss}), as its first boolean says");
  return 0;
}
