// The exporter's generated socket and service units and its sysusers.d file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PelioPlatform/client/ListenSockets.h"
#include "Support/Files.h"
#include "Support/TempDir.h"
#include "Support/ToolRun.h"
#include "pelio-exporter/ExporterOptions.h"

namespace pelio {
namespace {

namespace fs = std::filesystem;
using testing::readWholeFile;

const fs::path kBuild(PELIO_BUILD_DIR);

// section -> key -> every value, in order.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

UnitFile parseUnit(const std::string& text) {
  UnitFile unit;
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) unit[section][line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return unit;
}

class ExporterUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = kBuild / "packaging" / "systemd";
    ASSERT_TRUE(fs::exists(dir / "pelio-exporter.socket"));
    ASSERT_TRUE(fs::exists(dir / "pelio-exporter.service"));
    socket_ = parseUnit(readWholeFile(dir / "pelio-exporter.socket"));
    service_ = parseUnit(readWholeFile(dir / "pelio-exporter.service"));
  }
  UnitFile socket_;
  UnitFile service_;
};

TEST_F(ExporterUnits, TheSocketListensOnBothLoopbackAddressesOnTheExportersPort) {
  const std::string port = std::to_string(kExporterDefaultPort);
  EXPECT_EQ(socket_["Socket"]["ListenStream"], (std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port}));
  EXPECT_EQ(socket_["Socket"]["BindIPv6Only"], std::vector<std::string>{"ipv6-only"});
  EXPECT_EQ(socket_["Socket"]["Accept"], std::vector<std::string>{"no"});
}

TEST_F(ExporterUnits, TheServiceRunsAsItsOwnUserAndKeepsTheSetGroupIdExec) {
  EXPECT_EQ(service_["Service"]["User"], std::vector<std::string>{"pelio-exporter"});
  EXPECT_EQ(service_["Service"]["ExecStart"].at(0).substr(service_["Service"]["ExecStart"].at(0).rfind('/')),
            "/pelio-exporter");
  // Each of these makes systemd set no_new_privs for a service with User=, and the kernel then
  // ignores the set-group-ID bit the helper's admission relies on.
  for (const char* key : {"NoNewPrivileges", "SystemCallFilter", "SystemCallArchitectures", "RestrictAddressFamilies",
                          "RestrictNamespaces", "PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules",
                          "ProtectKernelLogs", "ProtectClock", "MemoryDenyWriteExecute", "RestrictRealtime",
                          "RestrictSUIDSGID", "DynamicUser", "LockPersonality", "ProtectProc", "ProcSubset"}) {
    EXPECT_FALSE(service_["Service"].contains(key)) << key;
  }
  EXPECT_EQ(service_["Service"]["CapabilityBoundingSet"], std::vector<std::string>{""});
}

TEST_F(ExporterUnits, SysusersMakesTheExportersUser) {
  const std::string text = readWholeFile(kBuild / "packaging" / "sysusers" / "pelio-exporter.conf");
  EXPECT_NE(text.find("\nu pelio-exporter - "), std::string::npos) << text;
}

TEST_F(ExporterUnits, SystemdAcceptsBothUnits) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  testing::TempDir dir("exporter-units");
  // ExecStart must name a file that exists.
  for (const char* name : {"pelio-exporter.socket", "pelio-exporter.service"}) {
    std::istringstream lines(readWholeFile(kBuild / "packaging" / "systemd" / name));
    std::ofstream out(dir.file(name));
    for (std::string line; std::getline(lines, line);) {
      out << (line.starts_with("ExecStart=") ? "ExecStart=" + fs::read_symlink("/proc/self/exe").string() : line) << "\n";
    }
  }
  testing::ToolRun run = testing::runTool(
      {analyze, "verify", "--man=no", dir.file("pelio-exporter.socket"), dir.file("pelio-exporter.service")},
      dir.file("out"), dir.file("err"));
  const std::string output = readWholeFile(dir.file("out")) + readWholeFile(dir.file("err"));
  if (run.status != 0 && output.find("System has not been booted") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_EQ(run.status, 0) << output;
  // Unknown keys and bad values are only warnings: any output is a fault. The helper's socket,
  // named in After=, is not among the files, which systemd does not report.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace pelio
