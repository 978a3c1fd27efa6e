// Queries taskstats over generic netlink for exact per-process CPU time and context switches.
#include "PelioPlatform/linux/Taskstats.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace pelio::platform {

namespace {

constexpr std::size_t kReplyBufferBytes = 8192;
// How many times the probe asks for this process's own CPU time before it takes a 0 for an answer.
constexpr int kProbeAsks = 5;

std::uint64_t threadCpuNanoseconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Runs on a processor for `round` milliseconds of this thread's own CPU time, then sleeps a
// millisecond: the kernel counts a thread's running time when it leaves the processor.
void runThenLeaveTheProcessor(int round) {
  const std::uint64_t until = threadCpuNanoseconds() + static_cast<std::uint64_t>(round) * 1'000'000u;
  while (threadCpuNanoseconds() < until) {
  }
  timespec pause{0, 1'000'000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}
// Requests per send. The kernel answers them all within the send, so every reply must fit the
// socket's receive buffer at once: a reply takes about 2 KiB of it (the statistics record and the
// kernel's bookkeeping), and the buffer is raised to kReceiveBufferBytes where allowed.
constexpr std::size_t kBatchRequests = 128;
constexpr int kReceiveBufferBytes = 1 << 20;
// Room for one reply of a batch: the statistics record is under 512 bytes in every kernel so far.
constexpr std::size_t kBatchReplyBytes = 2048;

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Walks the attributes of a netlink payload.
template <typename Visit>
bool forEachAttribute(std::span<const unsigned char> bytes, Visit visit) {
  std::size_t offset = 0;
  while (offset + sizeof(nlattr) <= bytes.size()) {
    nlattr header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.nla_len < sizeof(nlattr) || offset + header.nla_len > bytes.size()) return false;
    const auto payload = bytes.subspan(offset + sizeof(nlattr), header.nla_len - sizeof(nlattr));
    visit(static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK), payload);
    offset += align4(header.nla_len);
  }
  return true;
}

// A request: netlink header, generic header, then one attribute holding a 32-bit value (or none).
struct Request {
  nlmsghdr header;
  genlmsghdr generic;
  unsigned char attributes[64];
};

std::size_t buildRequest(Request& request, std::uint16_t type, std::uint8_t command, std::uint32_t sequence,
                         std::uint16_t attributeType, const void* value, std::size_t valueBytes) {
  std::memset(&request, 0, sizeof request);
  nlattr attribute{};
  attribute.nla_type = attributeType;
  attribute.nla_len = static_cast<std::uint16_t>(sizeof(nlattr) + valueBytes);
  std::memcpy(request.attributes, &attribute, sizeof attribute);
  std::memcpy(request.attributes + sizeof attribute, value, valueBytes);
  const std::size_t length = NLMSG_HDRLEN + GENL_HDRLEN + align4(attribute.nla_len);
  request.header.nlmsg_len = static_cast<std::uint32_t>(length);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.generic.cmd = command;
  request.generic.version = 1;
  return length;
}

// Sends a request and receives the reply with the same sequence number into buffer.
Result<std::size_t> exchange(int fd, const Request& request, std::size_t length, std::uint32_t sequence,
                             unsigned char* buffer) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent = ::sendto(fd, &request, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                                  sizeof kernel);
    if (sent >= 0) break;
    if (errno != EINTR) return systemError("taskstats send");
  }
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, kReplyBufferBytes, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return systemError("taskstats receive");
    }
    // A reply to an earlier query that timed out may still be queued: skip it.
    if (static_cast<std::size_t>(received) >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, buffer, sizeof header);
      if (header.nlmsg_seq != sequence) continue;
    }
    return static_cast<std::size_t>(received);
  }
}

Result<UniqueFd> openSocket() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC));
  if (!fd) return systemError("socket(NETLINK_GENERIC)");
  // The kernel answers within the send; the timeout only guards against a reply that never comes.
  timeval timeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Room for a whole batch of replies. FORCE passes the system's cap and needs CAP_NET_ADMIN, which
  // taskstats needs anyway; without it the plain request is capped, and a reply that does not fit
  // is asked for again alone.
  const int bytes = kReceiveBufferBytes;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return systemError("bind(NETLINK_GENERIC)");
  }
  return fd;
}

// The netlink error carried by a reply, 0 for an acknowledgement, or none when it is not an error.
std::optional<int> replyError(std::span<const unsigned char> reply) {
  nlmsghdr header;
  std::memcpy(&header, reply.data(), sizeof header);
  if (header.nlmsg_type != NLMSG_ERROR) return std::nullopt;
  if (reply.size() < NLMSG_HDRLEN + sizeof(nlmsgerr)) return EPROTO;
  nlmsgerr error;
  std::memcpy(&error, reply.data() + NLMSG_HDRLEN, sizeof error);
  // The kernel sends 0 or a negated errno; anything else is a malformed reply, and negating
  // INT_MIN would overflow.
  if (error.error > 0 || error.error < -4095) return EPROTO;
  return -error.error;
}

// The span of one whole netlink message at the front of reply, or none when it is cut short.
std::optional<std::span<const unsigned char>> firstMessage(std::span<const unsigned char> reply) {
  if (reply.size() < sizeof(nlmsghdr)) return std::nullopt;
  nlmsghdr header;
  std::memcpy(&header, reply.data(), sizeof header);
  if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > reply.size()) return std::nullopt;
  return reply.first(header.nlmsg_len);
}

Result<std::uint16_t> resolveFamily(int fd) {
  Request request;
  const std::uint32_t sequence = 1;
  const char name[] = TASKSTATS_GENL_NAME;
  const std::size_t length =
      buildRequest(request, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, sequence, CTRL_ATTR_FAMILY_NAME, name, sizeof name);
  unsigned char buffer[kReplyBufferBytes];
  auto received = exchange(fd, request, length, sequence, buffer);
  if (!received) return received.error();
  return parseFamilyReply({buffer, *received});
}

}  // namespace

Result<std::uint16_t> parseFamilyReply(std::span<const unsigned char> reply) {
  const auto message = firstMessage(reply);
  if (!message) return Result<std::uint16_t>::failure("taskstats family: reply cut short", EPROTO);
  if (const auto error = replyError(*message)) {
    // An acknowledgement answers no question about the family: a failure, never errno 0.
    return systemError("taskstats family", *error == 0 ? EPROTO : *error);
  }
  if (message->size() < NLMSG_HDRLEN + GENL_HDRLEN) {
    return Result<std::uint16_t>::failure("taskstats family: reply cut short", EPROTO);
  }
  std::uint16_t family = 0;
  forEachAttribute(message->subspan(NLMSG_HDRLEN + GENL_HDRLEN), [&](std::uint16_t type, auto payload) {
    if (type == CTRL_ATTR_FAMILY_ID && payload.size() >= sizeof family) std::memcpy(&family, payload.data(), sizeof family);
  });
  if (family == 0) return Result<std::uint16_t>::failure("taskstats family: no family id in the reply", EPROTO);
  return family;
}

bool fileBatchReply(std::span<const unsigned char> reply, bool truncated, std::uint16_t familyId, std::uint32_t first,
                    std::span<bool> answered, std::span<Result<ThreadGroupCounters>> out) {
  if (reply.size() < sizeof(nlmsghdr)) return false;
  nlmsghdr header;
  std::memcpy(&header, reply.data(), sizeof header);
  // A reply to an earlier query that timed out may still be queued: skip it. The sequence numbers
  // of a batch may wrap around 2^32, and so does the difference.
  const std::uint32_t index = header.nlmsg_seq - first;
  const std::size_t count = std::min(answered.size(), out.size());
  if (index >= count || answered[index]) return false;
  answered[index] = true;
  out[index] = truncated ? Result<ThreadGroupCounters>::failure("taskstats: reply larger than its slot", EMSGSIZE)
                         : parseTaskstatsReply(reply, familyId, header.nlmsg_seq);
  return true;
}

Result<ThreadGroupCounters> parseTaskstatsReply(std::span<const unsigned char> reply, std::uint16_t familyId,
                                                std::uint32_t sequence) {
  using R = Result<ThreadGroupCounters>;
  const auto message = firstMessage(reply);
  if (!message) return R::failure("taskstats: reply cut short", EPROTO);
  nlmsghdr header;
  std::memcpy(&header, message->data(), sizeof header);
  if (header.nlmsg_seq != sequence) return R::failure("taskstats: reply to another request", EPROTO);
  if (const auto error = replyError(*message)) {
    const int code = *error == 0 ? EPROTO : *error;
    return systemError("taskstats", code);
  }
  if (header.nlmsg_type != familyId) return R::failure("taskstats: reply of another family", EPROTO);
  if (message->size() < NLMSG_HDRLEN + GENL_HDRLEN) return R::failure("taskstats: reply cut short", EPROTO);

  // The statistics sit in TASKSTATS_TYPE_AGGR_TGID { TASKSTATS_TYPE_PID, TASKSTATS_TYPE_STATS }.
  std::optional<std::span<const unsigned char>> stats;
  const bool wellFormed = forEachAttribute(
      message->subspan(NLMSG_HDRLEN + GENL_HDRLEN), [&](std::uint16_t type, std::span<const unsigned char> payload) {
        if (type != TASKSTATS_TYPE_AGGR_TGID) return;
        forEachAttribute(payload, [&](std::uint16_t inner, std::span<const unsigned char> value) {
          if (inner == TASKSTATS_TYPE_STATS) stats = value;
        });
      });
  if (!wellFormed || !stats) return R::failure("taskstats: reply without statistics", EPROTO);
  // The record grows with the kernel's version; an older, shorter one must still hold both fields.
  constexpr std::size_t needed =
      std::max(offsetof(taskstats, cpu_run_virtual_total) + sizeof(std::uint64_t),
               offsetof(taskstats, nvcsw) + sizeof(std::uint64_t));
  if (stats->size() < needed) return R::failure("taskstats: statistics record too short", EPROTO);
  ThreadGroupCounters counters;
  std::memcpy(&counters.cpuNanoseconds, stats->data() + offsetof(taskstats, cpu_run_virtual_total),
              sizeof counters.cpuNanoseconds);
  std::memcpy(&counters.voluntarySwitches, stats->data() + offsetof(taskstats, nvcsw),
              sizeof counters.voluntarySwitches);
  return counters;
}

Result<std::unique_ptr<TaskstatsClient>> TaskstatsClient::open() {
  auto fd = openSocket();
  if (!fd) return fd.error();
  auto family = resolveFamily(fd->get());
  if (!family) return family.error();
  return openChecked(*family);
}

Result<std::unique_ptr<TaskstatsClient>> TaskstatsClient::openSibling() const { return openChecked(familyId_); }

Result<std::unique_ptr<TaskstatsClient>> TaskstatsClient::openChecked(std::uint16_t familyId) {
  auto fd = openSocket();
  if (!fd) return fd.error();
  std::unique_ptr<TaskstatsClient> client(new TaskstatsClient(std::move(*fd), familyId));
  // A refusal (no CAP_NET_ADMIN) means the fall-back must be used; so does a kernel that counts no
  // CPU time here (no delay accounting). One answer of 0 proves neither: the kernel adds a thread's
  // running time to its total only when the thread leaves the processor or a tick falls on it, so
  // a process just started, or one kept waiting on a loaded machine, may have none counted yet. The
  // kernel is asked again after this thread has itself run a little and left the processor, and
  // only when every answer is 0 while the thread's own clock shows it ran is taskstats given up.
  for (int ask = 1;; ++ask) {
    auto self = client->query(static_cast<std::int32_t>(::getpid()));
    if (!self) return self.error();
    if (self->cpuNanoseconds > 0) return client;
    if (ask == kProbeAsks) break;
    runThenLeaveTheProcessor(ask);
  }
  return Result<std::unique_ptr<TaskstatsClient>>::failure(
      "taskstats: no CPU time in " + std::to_string(kProbeAsks) + " answers while this thread ran " +
          std::to_string(threadCpuNanoseconds() / 1'000'000) + " ms",
      ENOTSUP);
}

Result<ThreadGroupCounters> TaskstatsClient::query(std::int32_t tgid) {
  Request request;
  const std::uint32_t sequence = ++sequence_;
  const std::uint32_t value = static_cast<std::uint32_t>(tgid);
  const std::size_t length =
      buildRequest(request, familyId_, TASKSTATS_CMD_GET, sequence, TASKSTATS_CMD_ATTR_TGID, &value, sizeof value);
  unsigned char buffer[kReplyBufferBytes];
  auto received = exchange(socket_.get(), request, length, sequence, buffer);
  if (!received) return received.error();
  return parseTaskstatsReply({buffer, *received}, familyId_, sequence);
}

void TaskstatsClient::queryMany(std::span<const std::int32_t> tgids, std::span<Result<ThreadGroupCounters>> out,
                                const std::function<void(std::size_t)>& done) {
  for (std::size_t start = 0; start < tgids.size(); start += kBatchRequests) {
    const std::size_t count = std::min(kBatchRequests, tgids.size() - start);
    queryBatch(tgids.subspan(start, count), out.subspan(start, count));
    if (done) done(start + count);
  }
}

void TaskstatsClient::queryBatch(std::span<const std::int32_t> tgids, std::span<Result<ThreadGroupCounters>> out) {
  using R = Result<ThreadGroupCounters>;
  const std::size_t count = tgids.size();
  // Every request has the same length, so they lie back to back in one buffer; the kernel walks
  // the messages of one send in order.
  Request request;
  const std::uint32_t first = sequence_ + 1;
  sequence_ += static_cast<std::uint32_t>(count);
  std::size_t length = 0;
  requests_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t value = static_cast<std::uint32_t>(tgids[i]);
    length = buildRequest(request, familyId_, TASKSTATS_CMD_GET, first + static_cast<std::uint32_t>(i),
                          TASKSTATS_CMD_ATTR_TGID, &value, sizeof value);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&request);
    requests_.insert(requests_.end(), bytes, bytes + length);
  }
  std::unique_ptr<bool[]> answered(new bool[count]());
  std::size_t left = count;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(socket_.get(), requests_.data(), requests_.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    const Error error = systemError("taskstats send");
    for (std::size_t i = 0; i < count; ++i) out[i] = R(error);
    return;
  }

  // The replies are queued by the time the send returns, so the drain never waits: what is not
  // there was dropped for want of room, and is asked for again below.
  replies_.resize(count * kBatchReplyBytes);
  std::vector<iovec> slots(count);
  std::vector<mmsghdr> messages(count);
  while (left > 0) {
    for (std::size_t i = 0; i < left; ++i) {
      slots[i] = iovec{replies_.data() + i * kBatchReplyBytes, kBatchReplyBytes};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = ::recvmmsg(socket_.get(), messages.data(), static_cast<unsigned>(left), MSG_DONTWAIT, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing more queued. ENOBUFS: the kernel dropped replies and says so once; what
      // is still queued is read on the next turn.
      if (errno == ENOBUFS) continue;
      break;
    }
    if (received == 0) break;
    for (int m = 0; m < received; ++m) {
      const std::span<const unsigned char> reply(replies_.data() + static_cast<std::size_t>(m) * kBatchReplyBytes,
                                                 messages[m].msg_len);
      const bool truncated = (messages[m].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      if (fileBatchReply(reply, truncated, familyId_, first, {answered.get(), count}, out)) --left;
    }
  }
  for (std::size_t i = 0; i < count && left > 0; ++i) {
    if (answered[i]) continue;
    out[i] = query(tgids[i]);
    --left;
  }
}

}  // namespace pelio::platform
