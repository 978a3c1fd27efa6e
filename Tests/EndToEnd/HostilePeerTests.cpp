// Attacks on the client by another user of the machine, against the real helper: a preloaded or
// audit library, a debugger, a write to the client's memory, a connect-then-exec relay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "EndToEnd/HelperHarness.h"
#include "EndToEnd/SignedPeers.h"

namespace pelio::testing {
namespace {

constexpr int kPeerDone = 0;
constexpr int kPeerRefused = 3;
// The attacker: a user of its own, in no group of ours.
constexpr const char* kAttacker = "4242";

// The attacker runs as uid and gid 4242 with no supplementary groups. The helper's socket, the
// test's files and the programs are made reachable to it; the marks directory is its to write. The
// programs it runs are copies in the test's directory: the build tree may lie where only root can
// reach (a checkout under a private temporary directory or /root).
class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/gdb"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    }
    ASSERT_TRUE(helper_.started()) << helper_.error();
    ASSERT_EQ(::chmod(helper_.directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(helper_.socketPath().c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    marks_ = dir_.file("marks");
    ASSERT_EQ(::mkdir(marks_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(marks_.c_str(), 0777), 0);
    // The signed client as the attacker may run it, and nobody else.
    const std::string signedCopy = dir_.file("client-root");
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), signedCopy, "dev", clientIdentifier()), "");
    client_ = dir_.file("client");
    ASSERT_EQ(peerCopyFor(signedCopy, client_, 4242), "");
    // The same signed program without the client group: what any user can make of the client.
    plain_ = dir_.file("client-plain");
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), plain_, "dev", clientIdentifier()), "");
    ASSERT_EQ(::chmod(plain_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(plain_.c_str(), 0, 0), 0);
    relay_ = dir_.file("relay");
    ASSERT_EQ(makePeerCopy(testProgram("peer-client"), relay_, "", ""), "");
    idle_ = dir_.file("peer-idle");
    ASSERT_EQ(makePeerCopy(testProgram("peer-idle"), idle_, "", ""), "");
    library_ = dir_.file("libinject.so");
    ASSERT_EQ(makePeerCopy(testProgram("libinject.so"), library_, "", ""), "");
  }

  // Runs args as the attacker with the extra environment given (NAME=VALUE each).
  ProgramRun runAsAttacker(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    // In a sanitizer build a preloaded library would come ahead of the sanitizer's run-time, which
    // refuses that unless told otherwise. (The client turns its leak checker off by itself where
    // it cannot run: see peer-client.)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string sanitizer = std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                            (inherited && *inherited ? ":" : "") + "verify_asan_link_order=0";
    std::vector<std::string> command = {"/usr/bin/setpriv", std::string("--reuid=") + kAttacker,
                                        std::string("--regid=") + kAttacker, "--clear-groups", "--", "/usr/bin/env",
                                        sanitizer};
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), args.begin(), args.end());
    return runProgram(command);
  }

  // Runs a shell script as the attacker; $1... are args.
  ProgramRun scriptAsAttacker(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
    command.insert(command.end(), args.begin(), args.end());
    return runAsAttacker(command);
  }

  bool marked(const std::string& name) const { return !readWholeFile(marks_ + "/" + name).empty(); }

  HelperHarness helper_;
  TempDir dir_{"pelio-e2e-hostile"};
  std::string marks_;
  std::string client_;
  std::string plain_;
  std::string relay_;    // the unsigned client program, as the attacker's own
  std::string idle_;     // a plain program of the attacker's
  std::string library_;  // the library the attacker injects
};

// The loader runs a set-group-ID program in secure mode: it ignores both variables, so the client
// is admitted and the library never ran in it. The same library in the plain copy does run, and
// that copy is refused for want of the group.
TEST_F(HostilePeerTest, PreloadedAndAuditLibrariesNeverRunInsideAnAdmittedClient) {
  for (const char* variable : {"LD_PRELOAD", "LD_AUDIT"}) {
    SCOPED_TRACE(variable);
    const std::string name = variable;
    std::vector<std::string> environment = {name + "=" + library_, "PELIO_INJECT_MARK=" + marks_ + "/" + name};
    auto admitted = runAsAttacker({client_, "requests", helper_.socketPath(), "version"}, environment);
    EXPECT_EQ(admitted.exitCode, kPeerDone) << admitted.output;
    EXPECT_NE(admitted.output.find("1 version 1"), std::string::npos) << admitted.output;
    EXPECT_FALSE(marked(name)) << "the library ran inside the admitted client";

    environment[1] = "PELIO_INJECT_MARK=" + marks_ + "/" + name + "-plain";
    auto refused = runAsAttacker({plain_, "requests", helper_.socketPath(), "version"}, environment);
    EXPECT_EQ(refused.exitCode, kPeerRefused) << refused.output;
    EXPECT_TRUE(marked(name + "-plain")) << "the library does run where the loader lets it";
  }
}

// The attacker starts the client itself (so even a tracer restricted to descendants could attach)
// and, once it is admitted, attaches a debugger and opens its memory for writing: the kernel
// refuses both, since the client runs with a group the attacker does not hold. The same attempts
// on a plain program of the attacker's succeed, so the refusal is the client's own.
TEST_F(HostilePeerTest, ADebuggerCannotAttachToAnAdmittedClientNorWriteItsMemory) {
  const std::string script = R"(
    cd "$1"
    mkfifo go
    "$2" hold "$3" version < go > client.out &
    client=$!
    exec 3> go
    mkfifo idle
    "$4" < idle > plain.out &
    plain=$!
    exec 5> idle
    until grep -q admitted client.out && grep -q ready plain.out; do sleep 0.01; done
    for target in client:$client plain:$plain; do
      name=${target%%:*}
      pid=${target#*:}
      gdb -nx -batch -p "$pid" -ex 'print $pc' > "$name.gdb" 2>&1
      if (exec 4<> "/proc/$pid/mem") 2> "$name.mem"; then echo "opened" > "$name.mem"; fi
    done
    exec 5>&-
    wait "$plain"
    echo go >&3
    wait "$client"
    echo "client exit $?"
    cat client.out
    for file in client.gdb client.mem plain.gdb plain.mem; do echo "== $file"; cat "$file"; done
  )";
  auto run = scriptAsAttacker(script, {marks_, client_, helper_.socketPath(), idle_});
  const std::string& out = run.output;
  auto section = [&](const std::string& name) {
    auto start = out.find("== " + name);
    if (start == std::string::npos) return std::string();
    auto end = out.find("== ", start + 3);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  EXPECT_NE(out.find("client exit 0"), std::string::npos) << out;
  EXPECT_NE(out.find("1 version 1"), std::string::npos) << "the client went on as if nothing happened\n" << out;
  EXPECT_NE(section("client.gdb").find("Operation not permitted"), std::string::npos) << out;
  EXPECT_NE(section("client.mem").find("Permission denied"), std::string::npos) << out;
  EXPECT_EQ(section("client.gdb").find("$1 = "), std::string::npos) << out;
  EXPECT_NE(section("plain.gdb").find("$1 = "), std::string::npos) << out;
  EXPECT_NE(section("plain.mem").find("opened"), std::string::npos) << out;
}

// Started under a debugger, the client runs without the group (the kernel grants it to no traced
// exec), so whatever the debugger makes it do, the helper turns it away.
TEST_F(HostilePeerTest, AClientStartedUnderADebuggerIsRefused) {
  auto run = runAsAttacker({"/usr/bin/gdb", "-nx", "-batch", "-ex", "run", "--args", client_, "requests", helper_.socketPath(),
                            "version"});
  EXPECT_NE(run.output.find("refused"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("1 version 1"), std::string::npos) << run.output;
}

// The overlay copy-up split as the attacker can play it: an overlay mounted in a user namespace of
// its own, an unsigned program run from its lower layer through that namespace's root by a process
// that stays in the helper's namespaces, the upper copy then replaced by the signed client's bytes.
TEST_F(HostilePeerTest, TheOverlaySplitInTheAttackersUserNamespaceIsRefused) {
  std::string root = dir_.file("overlay");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);
  const std::string script = std::string(R"(
    set -e
    cd "$1"
    mkdir lower upper work merged
    cp "$5" lower/peer
    unshare --user --map-root-user --mount sh -c       'mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged && echo $$ > holder && exec sleep 60' \
      > /dev/null &
    namespace=$!
    trap 'kill $namespace 2>/dev/null || true' EXIT
    until [ -s holder ]; do sleep 0.01; done
    peer=/proc/$(cat holder)/root$PWD/merged/peer
  )") + kOverlaySplitSteps;
  auto run = scriptAsAttacker(script, {root, client_, helper_.socketPath(), "version", relay_});
  EXPECT_EQ(run.exitCode, kPeerRefused) << run.output;
  EXPECT_NE(run.output.find("refused"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("1 version 1"), std::string::npos) << run.output;
}

// The relay: the attacker's own program connects, then execs the signed client on that connection.
// The group pinned at connect is the attacker's, every time, whoever runs when admission looks.
TEST_F(HostilePeerTest, ConnectThenExecOfTheClientIsRefusedEveryTime) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto run = runAsAttacker({relay_, "connect-exec", helper_.socketPath(), client_});
    EXPECT_EQ(run.exitCode, kPeerRefused) << "attempt " << attempt << ": " << run.output;
    EXPECT_EQ(run.output.find("version"), std::string::npos) << run.output;
  }
  auto run = runAsAttacker({client_, "requests", helper_.socketPath(), "version"});
  EXPECT_EQ(run.exitCode, kPeerDone) << "the attacker's own client run is served: " << run.output;
}

}  // namespace
}  // namespace pelio::testing
