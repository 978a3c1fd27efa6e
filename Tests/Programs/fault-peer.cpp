// A client of the helper that misbehaves on purpose, for the fault tests; signed copies are admitted.
//
// fault-peer MODE SOCKET ARGS...; prints one line per event and exits with 0 when the scenario ran
// to its end, 2 on a usage or setup error, 3 when not admitted, 4 when a reply was missing or wrong,
// 5 when the helper kept open a connection it should have closed.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Load/RawConnection.h"

namespace {

using namespace pelio;
using namespace pelio::testing;

constexpr int kDone = 0;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kBadReply = 4;
constexpr int kStillOpen = 5;
// Only a guard against a test hanging, never a measure.
constexpr int kWaitMs = 30'000;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "fault-peer: " << message << "\n";
  std::exit(kUsage);
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

int toInt(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') die("not a number: " + text);
  return static_cast<int>(value);
}

std::unique_ptr<RawConnection> admitted(const std::string& socket, int waitMs = kWaitMs) {
  int fd = RawConnection::connectSocket(socket);
  if (fd < 0) die("connect " + socket + ": " + std::strerror(errno));
  auto connection = std::make_unique<RawConnection>(fd);
  if (connection->handshake(waitMs) != Handshake::admitted) return nullptr;
  return connection;
}

// Blocks until the test closes our stdin.
void waitForStdinClosed() {
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
  }
}

// Asks for a snapshot and then waits to be killed, without ever reading the reply.
int modeSnapshotThenWait(const std::string& socket) {
  auto connection = admitted(socket);
  if (!connection) return kRefused;
  if (!connection->sendFrame(makeSampleProcesses(1))) return kBadReply;
  say("sent");
  waitForStdinClosed();
  return kDone;
}

// Sends half of the challenge's echo and nothing more: the helper must give up on it.
int modeHalfEcho(const std::string& socket) {
  int fd = RawConnection::connectSocket(socket);
  if (fd < 0) die("connect failed");
  RawConnection connection(fd);
  auto challenge = connection.next(kWaitMs);
  if (!challenge || challenge->type != FrameType::challenge) return kRefused;
  std::string echo = encodeFrame(makeChallengeResponse(challenge->payload));
  if (!connection.send(echo.substr(0, echo.size() / 2))) return kBadReply;
  say("sent");
  if (!connection.waitClosed(60'000)) {
    say("open");
    return kStillOpen;
  }
  say("closed");
  return kDone;
}

// Once admitted, sends half of a version request, holds it until stdin closes, then sends the rest:
// the connection must still be whole and answer it.
int modeHalfRequest(const std::string& socket) {
  auto connection = admitted(socket);
  if (!connection) return kRefused;
  std::string request = encodeFrame(makeVersion(5));
  if (!connection->send(request.substr(0, 6))) return kBadReply;
  say("sent");
  waitForStdinClosed();
  if (!connection->send(request.substr(6))) {
    say("closed");
    return kBadReply;
  }
  auto reply = connection->next(kWaitMs);
  if (!reply) {
    say(connection->closed() ? "closed" : "no reply");
    return kBadReply;
  }
  say("reply " + std::to_string(reply->requestId) + " " + reply->payload);
  return kDone;
}

// Admitted, it waits for stdin to close and then asks ROUNDS times for a version and a snapshot,
// checking that each reply carries its request's id and type.
int modeWork(const std::string& socket, int rounds) {
  auto connection = admitted(socket);
  if (!connection) return kRefused;
  say("admitted");
  waitForStdinClosed();
  for (int round = 0; round < rounds; ++round) {
    std::uint64_t version = 2 * static_cast<std::uint64_t>(round) + 1;
    if (!connection->send(encodeFrame(makeVersion(version)) + encodeFrame(makeSampleProcesses(version + 1)))) {
      say("closed");
      return kBadReply;
    }
    bool gotVersion = false, gotSnapshot = false;
    for (int i = 0; i < 2; ++i) {
      auto reply = connection->next(kWaitMs);
      if (!reply) {
        say(connection->closed() ? "closed" : "no reply");
        return kBadReply;
      }
      if (reply->requestId == version && reply->type == FrameType::versionReply && reply->payload == "1") {
        gotVersion = true;
      } else if (reply->requestId == version + 1 && reply->type == FrameType::snapshotReply) {
        auto json = parseSnapshotReply(reply->payload);
        gotSnapshot = json && *json && (*json)->size() > 2;
      }
    }
    if (!gotVersion || !gotSnapshot) {
      say("fault in round " + std::to_string(round));
      return kBadReply;
    }
  }
  say("ok " + std::to_string(rounds));
  return kDone;
}

// Takes COUNT snapshots one after another and writes each to OUTDIR/INDEX.json.
int modeSnapshots(const std::string& socket, int count, const std::string& directory) {
  auto connection = admitted(socket);
  if (!connection) return kRefused;
  for (int i = 0; i < count; ++i) {
    if (!connection->sendFrame(makeSampleProcesses(static_cast<std::uint64_t>(i) + 1))) return kBadReply;
    auto reply = connection->next(kWaitMs);
    if (!reply || reply->type != FrameType::snapshotReply) return kBadReply;
    auto json = parseSnapshotReply(reply->payload);
    if (!json || !*json) {
      say("snapshot " + std::to_string(i) + " without a document");
      return kBadReply;
    }
    std::ofstream out(directory + "/" + std::to_string(i) + ".json", std::ios::binary);
    out << **json;
    if (!out) die("cannot write a snapshot");
  }
  say("done " + std::to_string(count));
  return kDone;
}

// Opens admitted connections until one is not admitted within WAITMS (or MAX are open), then asks
// for a snapshot on the first and a version on each, and holds them all until stdin closes.
int modeHold(const std::string& socket, int most, int waitMs) {
  std::vector<std::unique_ptr<RawConnection>> held;
  while (static_cast<int>(held.size()) < most) {
    int fd = RawConnection::connectSocket(socket);
    if (fd < 0) break;
    auto connection = std::make_unique<RawConnection>(fd);
    if (connection->handshake(waitMs) != Handshake::admitted) break;
    held.push_back(std::move(connection));
  }
  say("held " + std::to_string(held.size()));
  if (held.empty()) return kRefused;
  std::string snapshot = "snapshot closed";
  if (held[0]->sendFrame(makeSampleProcesses(1))) {
    if (auto reply = held[0]->next(kWaitMs); reply && reply->type == FrameType::snapshotReply) {
      auto json = parseSnapshotReply(reply->payload);
      snapshot = !json ? "snapshot malformed" : !*json ? "snapshot none" : "snapshot " + std::to_string((*json)->size());
    }
  }
  say(snapshot);
  int served = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]->sendFrame(makeVersion(100 + i))) continue;
    auto reply = held[i]->next(kWaitMs);
    if (reply && reply->type == FrameType::versionReply && reply->requestId == 100 + i) ++served;
  }
  say("served " + std::to_string(served));
  waitForStdinClosed();
  return kDone;
}

}  // namespace

// Keeps `most` connections open at once, each sending garbage or the first half of a frame, and
// makes a new one whenever the helper closes one, until stdin closes. Run unsigned it is the flood
// an attacker makes; none of its connections may ever see a challenge. Prints "flooded N
// challenged C" at the end.
int modeFlood(const std::string& socket, int most) {
  std::vector<std::unique_ptr<RawConnection>> open(static_cast<std::size_t>(most));
  long made = 0, challenged = 0;
  const std::string halfFrame = encodeFrame(makeVersion(1)).substr(0, 7);
  auto refill = [&](std::unique_ptr<RawConnection>& slot) {
    // Blocks while the listen backlog is full: the helper has stopped accepting.
    int fd = RawConnection::connectSocket(socket);
    if (fd < 0) die("connect " + socket + ": " + std::strerror(errno));
    slot = std::make_unique<RawConnection>(fd);
    ++made;
    // Sent before any challenge; a refused connection may already be closed, which is fine.
    slot->send(made % 2 == 0 ? halfFrame : std::string("\xde\xad\xbe\xef not a frame at all"));
  };
  for (auto& slot : open) refill(slot);
  for (;;) {
    std::vector<pollfd> ready;
    ready.push_back({STDIN_FILENO, POLLIN, 0});
    for (auto& slot : open) ready.push_back({slot->fd(), POLLIN, 0});
    int n = ::poll(ready.data(), ready.size(), 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("poll: ") + std::strerror(errno));
    if (ready[0].revents != 0) {
      char ignored[64];
      if (::read(STDIN_FILENO, ignored, sizeof(ignored)) <= 0) break;
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (ready[i + 1].revents == 0) continue;
      // Something is there to read (or the close): next() takes it at once.
      auto frame = open[i]->next(1000);
      if (frame && frame->type == FrameType::challenge) ++challenged;
      if (frame || open[i]->closed()) refill(open[i]);
    }
  }
  say("flooded " + std::to_string(made) + " challenged " + std::to_string(challenged));
  return challenged == 0 ? kDone : kStillOpen;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) die("usage: fault-peer MODE SOCKET ARGS...");
  const std::string& mode = args[0];
  const std::string& socket = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (mode == "snapshot-then-wait" && rest.empty()) return modeSnapshotThenWait(socket);
  if (mode == "half-echo" && rest.empty()) return modeHalfEcho(socket);
  if (mode == "half-request" && rest.empty()) return modeHalfRequest(socket);
  if (mode == "work" && rest.size() == 1) return modeWork(socket, toInt(rest[0]));
  if (mode == "snapshots" && rest.size() == 2) return modeSnapshots(socket, toInt(rest[0]), rest[1]);
  if (mode == "hold" && rest.size() == 2) return modeHold(socket, toInt(rest[0]), toInt(rest[1]));
  if (mode == "flood" && rest.size() == 1) return modeFlood(socket, toInt(rest[0]));
  die("unknown mode or arguments: " + mode);
}
