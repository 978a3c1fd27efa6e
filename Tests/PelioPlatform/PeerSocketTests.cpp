// The per-chunk sender check: who sent each chunk, and what may not come with it.
#include "PelioPlatform/linux/PeerSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "EndToEnd/SignedPeers.h"
#include "Support/UnixSocket.h"

namespace pelio::platform {
namespace {

UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A connected pair whose receiving end asks for the sender's credentials and pidfd, and (unlike the
// helper's sockets) lets descriptors through, so that the helper's own refusal of them is reached.
struct SocketPair {
  UniqueFd sender;
  UniqueFd receiver;  // empty when the pair could not be set up
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    sender.reset(fds[0]);
    receiver.reset(fds[1]);
    if (!setSocketOption(receiver.get(), SOL_SOCKET, SO_PASSCRED, 1) ||
        !setSocketOption(receiver.get(), SOL_SOCKET, kSoPassPidfd, 1)) {
      receiver.reset();
    }
  }
};

Result<ReceivedChunk> receive(int fd) {
  char buffer[64];
  return receiveChunk(fd, buffer, sizeof(buffer));
}

// A pipe whose write end is passed over a socket: once every copy of that end is closed, the read
// end reads as ended.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  bool ended() const {
    char ignored;
    return ::read(readEnd.get(), &ignored, 1) == 0;
  }
};

// While it lives this process can open no new descriptor (its soft open-file limit is 0), as a
// helper that has run out of them; the ones already open keep working.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const rlimit none{0, saved_.rlim_max};
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~OutOfDescriptors() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;
  explicit operator bool() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// A child that sends on `sender` each byte written to its pipe and ends when the pipe closes; with
// `pid` above 0 it gets that pid (clone3 with set_tid, which needs CAP_SYS_ADMIN). It makes raw
// system calls only, as the child of a process that may run threads.
class Sender {
 public:
  Sender(int sender, pid_t pid = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(fds[0]);
    go_.reset(fds[1]);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (pid > 0) {
      args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
      args.set_tid_size = 1;
    }
    pid_ = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof(args)));
    if (pid_ < 0) error_ = errno;
    if (pid_ != 0) return;
    // Its copy of the write end would keep its own pipe from ever ending.
    ::syscall(SYS_close, go_.get());
    char byte;
    while (::syscall(SYS_read, readEnd.get(), &byte, 1) == 1) {
      ::syscall(SYS_sendto, sender, &byte, 1, MSG_NOSIGNAL, nullptr, 0);
    }
    ::syscall(SYS_exit_group, 0);
  }
  ~Sender() { end(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  pid_t pid() const { return pid_; }
  int error() const { return error_; }
  // Makes the child send one byte; the caller receives it.
  bool send(char byte) { return ::write(go_.get(), &byte, 1) == 1; }
  // Ends the child and reaps it: its pid is free from here on.
  void end() {
    go_.reset();
    if (pid_ <= 0) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  UniqueFd go_;
  pid_t pid_ = -1;
  int error_ = 0;
};

TEST(PeerSocketTest, AChunkFromTheAdmittedProcessPassesWhateverItsRealGroup) {
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  ASSERT_TRUE(sendAll(pair.sender.get(), "x", 1).ok());
  auto chunk = receive(pair.receiver.get());
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  ASSERT_TRUE(chunk->credentials.has_value());
  ASSERT_TRUE(chunk->pidfd) << "this kernel attaches SCM_PIDFD";
  UniqueFd self = pidfdOf(::getpid());
  PeerCredentials admitted{::getpid(), ::getuid(), ::getgid()};

  struct Case {
    PeerCredentials credentials;
    bool passes;
    const char* what;
  };
  const Case cases[] = {
      {admitted, true, "the admitted process"},
      // The group pinned at connect is the effective one; chunks carry the real one.
      {{admitted.pid, admitted.uid, admitted.gid + 1}, true, "another gid"},
      {{admitted.pid, admitted.uid + 1, admitted.gid}, false, "another uid"},
      {{admitted.pid + 1, admitted.uid, admitted.gid}, false, "another pid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkIsFrom(*chunk, c.credentials, self.get()), c.passes) << c.what;
  }
}

TEST(PeerSocketTest, AChunkWithTheAdmittedPidAndUidButAnotherProcessesPidfdIsRefused) {
  auto other = testing::ChildProcess::start({testing::testProgram("peer-idle")});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->readLine(), "ready");
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  ASSERT_TRUE(sendAll(pair.sender.get(), "x", 1).ok());
  auto chunk = receive(pair.receiver.get());
  ASSERT_TRUE(chunk.ok() && chunk->pidfd);
  PeerCredentials admitted{::getpid(), ::getuid(), ::getgid()};
  // What a process that took over the admitted one's pid looks like: the same pid and uid, a pidfd
  // of another process than the one admitted.
  UniqueFd someoneElse = pidfdOf(other->pid());
  ASSERT_TRUE(someoneElse);
  EXPECT_FALSE(chunkIsFrom(*chunk, admitted, someoneElse.get()));

  ReceivedChunk bare;
  bare.bytes = 1;
  EXPECT_FALSE(chunkIsFrom(bare, admitted, someoneElse.get())) << "no credentials at all";
  bare.credentials = admitted;
  bare.truncatedControl = true;
  EXPECT_FALSE(chunkIsFrom(bare, admitted, someoneElse.get())) << "control data cut short";
}

// When the kernel could not give us the sender's pidfd, the pinned pidfd alone tells who may send.
TEST(PeerSocketTest, WithoutTheSendersPidfdOnlyALiveAdmittedProcessWithTheChunksPidPasses) {
  auto other = testing::ChildProcess::start({testing::testProgram("peer-idle")});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->readLine(), "ready");
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  UniqueFd ended;
  {
    Sender gone(pair.sender.get());
    ASSERT_GT(gone.pid(), 0) << std::strerror(gone.error());
    ended = pidfdOf(gone.pid());
  }
  ASSERT_TRUE(ended);
  UniqueFd self = pidfdOf(::getpid());
  UniqueFd someoneElse = pidfdOf(other->pid());
  ASSERT_TRUE(self && someoneElse);
  const PeerCredentials admitted{::getpid(), ::getuid(), ::getgid()};

  struct Case {
    int pinned;
    bool carriedDescriptors;
    bool truncatedControl;
    bool passes;
    const char* what;
  };
  const Case cases[] = {
      {self.get(), false, false, true, "the admitted process, alive with the chunk's pid"},
      {someoneElse.get(), false, false, false, "the pinned pidfd names another process"},
      {ended.get(), false, false, false, "the admitted process has ended"},
      {self.get(), true, false, false, "descriptors came with it"},
      {self.get(), false, true, false, "control data cut short"},
  };
  for (const auto& c : cases) {
    ReceivedChunk chunk;
    chunk.bytes = 1;
    chunk.credentials = admitted;
    chunk.pidfdError = EMFILE;
    chunk.carriedDescriptors = c.carriedDescriptors;
    chunk.truncatedControl = c.truncatedControl;
    EXPECT_EQ(chunkIsFrom(chunk, admitted, c.pinned), c.passes) << c.what;
  }
}

TEST(PeerSocketTest, AtTheDescriptorLimitTheAdmittedProcessIsStillHeardAndNothingElse) {
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  Pipe passed;
  ASSERT_TRUE(passed.writeEnd);
  UniqueFd self = pidfdOf(::getpid());
  ASSERT_TRUE(self);
  const PeerCredentials admitted{::getpid(), ::getuid(), ::getgid()};

  Result<ReceivedChunk> plain = Error{0, "not received"};
  Result<ReceivedChunk> withDescriptor = Error{0, "not received"};
  bool heard = false;
  {
    OutOfDescriptors limit;
    ASSERT_TRUE(limit);
    // One at a time: a stream read may join a chunk to the next one from the same sender.
    ASSERT_TRUE(sendAll(pair.sender.get(), "x", 1).ok());
    plain = receive(pair.receiver.get());
    // Decided while still at the limit: the check may need no descriptor of its own.
    heard = plain.ok() && chunkIsFrom(*plain, admitted, self.get());
    ASSERT_EQ(testing::sendWithDescriptor(pair.sender.get(), "y", passed.writeEnd.get()), 1) << std::strerror(errno);
    passed.writeEnd.reset();
    withDescriptor = receive(pair.receiver.get());
  }
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_FALSE(plain->pidfd);
  EXPECT_EQ(plain->pidfdError, EMFILE) << "the kernel had no room for the sender's pidfd";
  EXPECT_FALSE(plain->truncatedControl);
  EXPECT_TRUE(heard) << "the admitted process was cut off for our own shortage";

  // The descriptor could not be installed either: the kernel says so, and the chunk is refused.
  ASSERT_TRUE(withDescriptor.ok()) << withDescriptor.error().message;
  EXPECT_TRUE(withDescriptor->truncatedControl || withDescriptor->carriedDescriptors);
  EXPECT_FALSE(chunkIsFrom(*withDescriptor, admitted, self.get()));
  EXPECT_TRUE(passed.ended()) << "the passed descriptor was left open";
}

// The attack: the admitted process ends, a process made with its pid (and so its uid) holds the
// connection it left, and the helper has no descriptor for the newcomer's pidfd.
TEST(PeerSocketTest, AProcessThatTakesTheAdmittedPidIsRefusedAtTheDescriptorLimitToo) {
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  const PeerCredentials self{::getpid(), ::getuid(), ::getgid()};
  auto admittedProcess = std::make_unique<Sender>(pair.sender.get());
  const pid_t taken = admittedProcess->pid();
  ASSERT_GT(taken, 0) << std::strerror(admittedProcess->error());
  UniqueFd pinned = pidfdOf(taken);
  ASSERT_TRUE(pinned);
  const PeerCredentials admitted{taken, self.uid, self.gid};

  {
    OutOfDescriptors limit;
    ASSERT_TRUE(limit);
    ASSERT_TRUE(admittedProcess->send('a'));
    auto chunk = receive(pair.receiver.get());
    ASSERT_TRUE(chunk.ok()) << chunk.error().message;
    EXPECT_EQ(chunk->pidfdError, EMFILE);
    EXPECT_TRUE(chunkIsFrom(*chunk, admitted, pinned.get())) << "the admitted process itself";
  }
  admittedProcess.reset();

  Sender impostor(pair.sender.get(), taken);
  if (impostor.pid() < 0 && impostor.error() == EPERM) GTEST_SKIP() << "clone3 with set_tid needs CAP_SYS_ADMIN";
  if (impostor.pid() < 0 && impostor.error() == EEXIST) GTEST_SKIP() << "the pid was taken meanwhile";
  ASSERT_EQ(impostor.pid(), taken) << std::strerror(impostor.error());
  {
    OutOfDescriptors limit;
    ASSERT_TRUE(limit);
    ASSERT_TRUE(impostor.send('b'));
    auto chunk = receive(pair.receiver.get());
    ASSERT_TRUE(chunk.ok()) << chunk.error().message;
    ASSERT_TRUE(chunk->credentials);
    ASSERT_EQ(chunk->credentials->pid, taken) << "every credential of the newcomer matches";
    EXPECT_EQ(chunk->pidfdError, EMFILE);
    EXPECT_FALSE(chunkIsFrom(*chunk, admitted, pinned.get())) << "the newcomer was taken for the admitted process";
  }
  // With room for its pidfd, the newcomer is told apart by that.
  ASSERT_TRUE(impostor.send('c'));
  auto chunk = receive(pair.receiver.get());
  ASSERT_TRUE(chunk.ok() && chunk->pidfd);
  EXPECT_FALSE(chunkIsFrom(*chunk, admitted, pinned.get()));
}

TEST(PeerSocketTest, DescriptorsThatArriveAreClosedAndTheirChunkRefused) {
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  Pipe passed;
  ASSERT_TRUE(passed.writeEnd);

  ASSERT_EQ(testing::sendWithDescriptor(pair.sender.get(), "x", passed.writeEnd.get()), 1) << std::strerror(errno);
  passed.writeEnd.reset();

  auto chunk = receive(pair.receiver.get());
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  EXPECT_TRUE(chunk->carriedDescriptors);
  UniqueFd self = pidfdOf(::getpid());
  EXPECT_FALSE(chunkIsFrom(*chunk, PeerCredentials{::getpid(), ::getuid(), ::getgid()}, self.get()));
  // The passed copy was the last write end: once it is closed the pipe reads as ended.
  EXPECT_TRUE(passed.ended()) << "the passed descriptor was left open";
}

// Pieces of distinct bytes, an empty one among them, so a byte sent twice, skipped or out of order
// shows in what arrives.
std::deque<std::string> patternedPieces() {
  std::deque<std::string> pieces;
  for (std::size_t size : {13u, 0u, 300u * 1024u, 5u, 700u * 1024u}) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((i * 131 + pieces.size() * 17) % 251);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(PeerSocketTest, PiecesArriveWholeAndInOrderAcrossAFullSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd sender(fds[0]);
  UniqueFd receiver(fds[1]);
  ASSERT_TRUE(setSocketOption(sender.get(), SOL_SOCKET, SO_SNDBUF, 4096));
  std::deque<std::string> pieces = patternedPieces();
  const std::size_t offset = 7;  // the first piece went out in part before
  std::string expected;
  for (const std::string& piece : pieces) expected += piece;
  expected.erase(0, offset);

  // Without waiting: as much as the socket takes, no more, and no error for a full socket.
  auto first = sendPieces(sender.get(), pieces, offset, false);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_GT(*first, 0u);
  ASSERT_LT(*first, expected.size()) << "a small socket buffer cannot take 1 MiB at once";

  // The rest, waiting, from where the first call stopped, while a reader drains the other end.
  std::size_t went = *first;
  std::size_t at = offset;
  while (!pieces.empty() && went >= pieces.front().size() - at) {
    went -= pieces.front().size() - at;
    at = 0;
    pieces.pop_front();
  }
  at += went;
  std::string got;
  std::thread reader([&] { got = drain(receiver.get()); });
  auto rest = sendPieces(sender.get(), pieces, at, true);
  sender.reset();
  reader.join();
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  EXPECT_EQ(*first + *rest, expected.size());
  EXPECT_TRUE(got == expected) << "arrived " << got.size() << " bytes of " << expected.size()
                               << ", first difference at " << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first);
}

TEST(PeerSocketTest, SendingPiecesToAClosedPeerFailsWithoutASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd sender(fds[0]);
  ::close(fds[1]);
  for (bool wait : {false, true}) {
    auto sent = sendPieces(sender.get(), patternedPieces(), 0, wait);
    ASSERT_FALSE(sent.ok()) << "wait " << wait;
    EXPECT_EQ(sent.error().code, EPIPE);
  }
}

}  // namespace
}  // namespace pelio::platform
