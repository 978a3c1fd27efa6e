// The per-chunk sender check: who sent each chunk, and what may not come with it.
#include "PelioPlatform/linux/PeerSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

TEST(PeerSocketTest, DescriptorsThatArriveAreClosedAndTheirChunkRefused) {
  SocketPair pair;
  ASSERT_TRUE(pair.receiver);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  ASSERT_EQ(testing::sendWithDescriptor(pair.sender.get(), "x", writeEnd.get()), 1) << std::strerror(errno);
  writeEnd.reset();

  auto chunk = receive(pair.receiver.get());
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  EXPECT_TRUE(chunk->carriedDescriptors);
  UniqueFd self = pidfdOf(::getpid());
  EXPECT_FALSE(chunkIsFrom(*chunk, PeerCredentials{::getpid(), ::getuid(), ::getgid()}, self.get()));
  // The passed copy was the last write end: once it is closed the pipe reads as ended.
  char ignored;
  EXPECT_EQ(::read(readEnd.get(), &ignored, 1), 0) << "the passed descriptor was left open";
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
