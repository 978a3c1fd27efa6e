// Fuzzes the reader of the kernel's taskstats replies (netlink messages holding nested attributes).
//
// Byte 0, bit 0 clear: bytes 1-6 give the expected family id and sequence number and the rest is
// a reply as received. Bit 0 set: a reply is built the way the kernel lays it out (header, generic
// header, TASKSTATS_TYPE_AGGR_TGID holding the pid and a statistics record of fuzzed length and
// values); it must read back exactly when the record is long enough, and then one fuzzed byte of
// it is changed and the result read again, so mutations start from well-formed replies.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    if (size < 7) return 0;
    std::uint16_t family = 0;
    std::uint32_t sequence = 0;
    std::memcpy(&family, data + 1, sizeof family);
    std::memcpy(&sequence, data + 3, sizeof sequence);
    // A copy of exactly the reply's size, so a read past its end is seen.
    Bytes reply(data + 7, data + size);
    auto counters = platform::parseTaskstatsReply(std::span<const unsigned char>(reply), family, sequence);
    if (!counters) check(counters.error().code != 0, "a refused reply carries an errno value");
  } else {
    FuzzedDataProvider input(data + 1, size - 1);
    generatedReply(input);
  }
  return 0;
}
