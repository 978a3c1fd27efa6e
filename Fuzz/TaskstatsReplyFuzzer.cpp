// Fuzzes the readers of the kernel's taskstats replies (netlink messages holding nested attributes):
// one reply, the controller's reply naming the family, and the filing of a batch's replies.
//
// Byte 0 modulo 6: 0, bytes 1-6 give the expected family id and sequence number and the rest is
// a reply as received. 1, a reply is built the way the kernel lays it out (header, generic
// header, TASKSTATS_TYPE_AGGR_TGID holding the pid and a statistics record of fuzzed length and
// values); it must read back exactly when the record is long enough, and then one fuzzed byte of
// it is changed and the result read again, so mutations start from well-formed replies. 2, the
// rest is the controller's reply to CTRL_CMD_GETFAMILY as received; 3, one built as the kernel
// does, whose family id must come back. 4 and 5, a batch's replies in any order, repeated, stale,
// cut short or truncated (4 raw, 5 kernel-shaped): each place is filed by the first reply that
// names it, never by one outside the batch.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "PelioPlatform/linux/Taskstats.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;
using Bytes = std::vector<unsigned char>;

void appendAttribute(Bytes& out, std::uint16_t type, const void* data, std::size_t size) {
  nlattr attribute{};
  attribute.nla_type = type;
  attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  const std::size_t start = out.size();
  out.resize(start + NLA_ALIGN(attribute.nla_len));
  std::memcpy(out.data() + start, &attribute, sizeof attribute);
  if (size > 0) std::memcpy(out.data() + start + NLA_HDRLEN, data, size);
}

Bytes message(std::uint16_t type, std::uint32_t sequence, const Bytes& attributes) {
  Bytes bytes(NLMSG_HDRLEN + GENL_HDRLEN + attributes.size());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  genlmsghdr generic{};
  generic.cmd = TASKSTATS_CMD_NEW;
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &generic, sizeof generic);
  std::copy(attributes.begin(), attributes.end(), bytes.begin() + NLMSG_HDRLEN + GENL_HDRLEN);
  return bytes;
}

void generatedReply(FuzzedDataProvider& input) {
  const auto family = input.ConsumeIntegralInRange<std::uint16_t>(NLMSG_MIN_TYPE, 0xffff);
  const auto sequence = input.ConsumeIntegral<std::uint32_t>();
  const auto cpu = input.ConsumeIntegral<std::uint64_t>();
  const auto switches = input.ConsumeIntegral<std::uint64_t>();
  // Shorter records come from older kernels, longer ones from newer kernels.
  const auto recordBytes = input.ConsumeIntegralInRange<std::size_t>(0, sizeof(taskstats) + 64);
  const bool pidFirst = input.ConsumeBool();

  Bytes record(std::max(recordBytes, sizeof(taskstats)), 0);
  taskstats stats{};
  stats.version = TASKSTATS_VERSION;
  stats.cpu_run_virtual_total = cpu;
  stats.nvcsw = switches;
  std::memcpy(record.data(), &stats, sizeof stats);
  const std::uint32_t pid = 4242;
  Bytes inner;
  if (pidFirst) appendAttribute(inner, TASKSTATS_TYPE_PID, &pid, sizeof pid);
  appendAttribute(inner, TASKSTATS_TYPE_STATS, record.data(), recordBytes);
  if (!pidFirst) appendAttribute(inner, TASKSTATS_TYPE_PID, &pid, sizeof pid);
  Bytes attributes;
  appendAttribute(attributes, TASKSTATS_TYPE_AGGR_TGID, inner.data(), inner.size());
  Bytes reply = message(family, sequence, attributes);

  const std::size_t needed = std::max(offsetof(taskstats, cpu_run_virtual_total), offsetof(taskstats, nvcsw)) + 8;
  auto counters = platform::parseTaskstatsReply(reply, family, sequence);
  check(counters.ok() == (recordBytes >= needed), "a reply reads exactly when its record holds both fields");
  if (counters) {
    check(counters->cpuNanoseconds == cpu, "cpu_run_virtual_total");
    check(counters->voluntarySwitches == switches, "nvcsw");
  }
  auto other = platform::parseTaskstatsReply(reply, family, sequence + 1);
  check(!other.ok(), "a reply to another request is refused");

  // One changed byte anywhere, or a reply cut short.
  if (!input.remaining_bytes()) return;
  if (input.ConsumeBool()) {
    const auto at = input.ConsumeIntegralInRange<std::size_t>(0, reply.size() - 1);
    reply[at] = input.ConsumeIntegral<std::uint8_t>();
  } else {
    reply.resize(input.ConsumeIntegralInRange<std::size_t>(0, reply.size()));
  }
  (void)platform::parseTaskstatsReply(reply, family, sequence);
}

void rawFamilyReply(const Bytes& reply) {
  auto family = platform::parseFamilyReply(reply);
  if (family) {
    check(*family != 0, "a family id is never 0");
  } else {
    check(family.error().code != 0, "a refused family reply carries an errno value");
  }
}

// The controller's answer: CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_FAMILY_ID, then the version, the
// operations and so on, which the reader skips; or an error, or an acknowledgement.
void generatedFamilyReply(FuzzedDataProvider& input) {
  const int kind = input.ConsumeIntegralInRange<int>(0, 3);
  if (kind == 0) {
    Bytes reply(NLMSG_HDRLEN + sizeof(nlmsgerr), 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(reply.size());
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_seq = 1;
    nlmsgerr error{};
    error.error = input.ConsumeIntegralInRange<int>(-4095, 0);
    std::memcpy(reply.data(), &header, sizeof header);
    std::memcpy(reply.data() + NLMSG_HDRLEN, &error, sizeof error);
    auto family = platform::parseFamilyReply(reply);
    check(!family, "an error or acknowledgement names no family");
    check(family.error().code == (error.error == 0 ? EPROTO : -error.error), "the error's errno, EPROTO for an ack");
    return;
  }
  const auto id = input.ConsumeIntegralInRange<std::uint16_t>(kind == 1 ? 0 : NLMSG_MIN_TYPE, 0xffff);
  Bytes attributes;
  const char name[] = TASKSTATS_GENL_NAME;
  appendAttribute(attributes, CTRL_ATTR_FAMILY_NAME, name, sizeof name);
  if (kind != 3) appendAttribute(attributes, CTRL_ATTR_FAMILY_ID, &id, sizeof id);
  const std::uint32_t version = 1;
  appendAttribute(attributes, CTRL_ATTR_VERSION, &version, sizeof version);
  const Bytes extra = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  appendAttribute(attributes, CTRL_ATTR_OPS, extra.data(), extra.size());
  Bytes reply = message(GENL_ID_CTRL, 1, attributes);
  auto family = platform::parseFamilyReply(reply);
  if (kind == 3 || id == 0) {
    check(!family, "a reply without a family id is refused");
  } else {
    check(family && *family == id, "the family id comes back");
  }
}

// A batch of fuzzed size starting at a fuzzed sequence number (wrapping past 2^32 included), and
// replies to it in the order given: the first reply naming a place fills it.
void batch(FuzzedDataProvider& input, bool kernelShaped) {
  using R = pelio::Result<platform::ThreadGroupCounters>;
  const auto count = input.ConsumeIntegralInRange<std::size_t>(1, 16);
  const auto first = input.ConsumeIntegral<std::uint32_t>();
  const auto family = input.ConsumeIntegralInRange<std::uint16_t>(NLMSG_MIN_TYPE, 0xffff);
  std::unique_ptr<bool[]> answered(new bool[count]());
  std::vector<R> out(count, R::failure("unanswered", ETIMEDOUT));
  std::vector<int> filledBy(count, -1);
  std::vector<std::uint64_t> cpuOf;
  const auto replies = input.ConsumeIntegralInRange<int>(0, 40);
  for (int r = 0; r < replies && input.remaining_bytes() > 0; ++r) {
    Bytes reply;
    std::uint32_t sequence = 0;
    std::uint64_t cpu = 0;
    if (kernelShaped) {
      // Mostly places of this batch, sometimes an earlier query's.
      sequence = input.ConsumeBool() ? first + input.ConsumeIntegralInRange<std::uint32_t>(0, count - 1)
                                     : input.ConsumeIntegral<std::uint32_t>();
      cpu = input.ConsumeIntegral<std::uint64_t>();
      taskstats stats{};
      stats.version = TASKSTATS_VERSION;
      stats.cpu_run_virtual_total = cpu;
      const std::uint32_t pid = 4242;
      Bytes inner;
      appendAttribute(inner, TASKSTATS_TYPE_PID, &pid, sizeof pid);
      appendAttribute(inner, TASKSTATS_TYPE_STATS, &stats, sizeof stats);
      Bytes attributes;
      appendAttribute(attributes, TASKSTATS_TYPE_AGGR_TGID, inner.data(), inner.size());
      reply = message(family, sequence, attributes);
      if (input.ConsumeIntegralInRange<int>(0, 7) == 0) reply.resize(input.ConsumeIntegralInRange<std::size_t>(0, reply.size()));
    } else {
      reply = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<std::size_t>(0, 128));
      if (reply.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, reply.data(), sizeof header);
        sequence = header.nlmsg_seq;
      }
    }
    const bool truncated = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    const std::uint32_t index = sequence - first;
    const bool names = reply.size() >= sizeof(nlmsghdr) && index < count;
    const bool fresh = names && filledBy[index] < 0;
    const bool filed = platform::fileBatchReply(reply, truncated, family, first, {answered.get(), count}, out);
    check(filed == fresh, "a reply files exactly when it names an unanswered place of the batch");
    if (!filed) continue;
    filledBy[index] = r;
    if (truncated) {
      check(!out[index] && out[index].error().code == EMSGSIZE, "a truncated reply is EMSGSIZE");
    } else if (kernelShaped && reply.size() >= NLMSG_HDRLEN + GENL_HDRLEN + 2 * NLA_HDRLEN + 8 + sizeof(taskstats)) {
      check(out[index] && out[index]->cpuNanoseconds == cpu, "a whole reply gives its counters to its place");
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    check(answered[i] == (filledBy[i] >= 0), "answered exactly the places filed");
    if (!answered[i]) check(!out[i] && out[i].error().code == ETIMEDOUT, "an unanswered place is untouched");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      if (size < 7) return 0;
      std::uint16_t family = 0;
      std::uint32_t sequence = 0;
      std::memcpy(&family, data + 1, sizeof family);
      std::memcpy(&sequence, data + 3, sizeof sequence);
      // A copy of exactly the reply's size, so a read past its end is seen.
      Bytes reply(data + 7, data + size);
      auto counters = platform::parseTaskstatsReply(std::span<const unsigned char>(reply), family, sequence);
      if (!counters) check(counters.error().code != 0, "a refused reply carries an errno value");
      break;
    }
    case 1:
      generatedReply(input);
      break;
    case 2:
      rawFamilyReply(Bytes(data + 1, data + size));
      break;
    case 3:
      generatedFamilyReply(input);
      break;
    case 4:
    case 5:
      batch(input, data[0] % 6 == 5);
      break;
  }
  return 0;
}
