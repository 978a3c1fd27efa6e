// Admission and the request handlers of the helper.
#include "PelioHelper/Helper.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace pelio {
namespace {

bool isLabelCharacter(char c) {
  // Spelled out rather than <cctype>: the set is exactly ASCII, whatever the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool isAcceptableLabel(std::string_view label) {
  if (label.empty()) return false;
  // A trailing line terminator is a character outside the set like any other: the label goes to
  // the tool letter for letter, so nothing is stripped or tolerated.
  if (!std::all_of(label.begin(), label.end(), isLabelCharacter)) return false;
  return !label.starts_with(kRefusedLabelPrefix);
}

Helper::Dependencies Helper::Dependencies::platformDefaults(std::unique_ptr<ProcessSource> processSource) {
  Dependencies dependencies;
  dependencies.processSource = std::move(processSource);
  dependencies.systemCalls = platform::makeSystemCalls();
  dependencies.toolRunner = platform::makeToolRunner();
  dependencies.tools = platform::makeToolTable();
  return dependencies;
}

Helper::Helper(Dependencies dependencies)
    : sampler(std::move(dependencies.processSource)),
      queue("pelio.helper"),
      systemCalls_(std::move(dependencies.systemCalls)),
      toolRunner_(std::move(dependencies.toolRunner)),
      tools_(std::move(dependencies.tools)) {
  assert(systemCalls_ && "the helper needs system calls");
  assert(toolRunner_ && "the helper needs a tool runner");
}

Helper::~Helper() = default;

bool Helper::shouldAcceptNewConnection(platform::Listener& listener, platform::Connection& connection) {
  (void)listener;
  // The requirement is bound before resume, so even the peer's first message is checked.
  connection.setCodeSigningRequirement(HelperConstants::clientRequirement);
  connection.setExportedObject(this);
  connection.resume();
  return true;
}

void Helper::sampleProcesses(SnapshotReply reply) {
  // The sampler is touched only on the queue, so it needs no lock; the caller's thread is free at once.
  queue.async([this, reply = std::move(reply)] {
    JSONEncoder encoder;
    const std::vector<ProcessRow> rows = sampler.sample();
    reply(encoder.encode(rows));
  });
}

void Helper::sendSignal(std::int32_t signal, std::int32_t pid, CodeReply reply) {
  if (pid < kLowestTargetPID) return reply(kSignalRefused);
  if (std::find(std::begin(kAllowedSignals), std::end(kAllowedSignals), signal) == std::end(kAllowedSignals)) {
    return reply(kSignalRefused);
  }
  reply(systemCalls_->kill(pid, signal));
}

void Helper::setPriority(std::int32_t priority, std::int32_t pid, CodeReply reply) {
  if (pid < kLowestTargetPID || priority < kLowestPriority || priority > kHighestPriority) {
    return reply(kPriorityRefused);
  }
  reply(systemCalls_->setpriority(pid, priority));
}

void Helper::setLaunchDaemon(std::optional<std::string> label, bool enabled, CodeReply reply) {
  const std::string text = std::move(label).value_or(std::string());
  // The label is the only client text that reaches a command line, and only once it has passed.
  if (!isAcceptableLabel(text)) return reply(kLabelRefused);
  const ToolCommand& tool = enabled ? tools_.enableDaemon : tools_.disableDaemon;
  // The label is one argument after the table's own, so each table decides how a label that
  // begins with "-" stays a name (after "--", or behind a domain prefix).
  std::vector<std::string> arguments = tool.arguments;
  arguments.push_back(tools_.labelPrefix + text);
  reply(run(tool.path, arguments));
}

void Helper::flushDNS(CodeReply reply) {
  // The flush's own status, even -1, does not decide the reply.
  (void)run(tools_.flushCache.path, tools_.flushCache.arguments);
  reply(run(tools_.reloadResolver.path, tools_.reloadResolver.arguments));
}

void Helper::version(VersionReply reply) { reply(std::string(HelperConstants::version)); }

std::int32_t Helper::run(const std::string& path, const std::vector<std::string>& arguments) {
  return toolRunner_->run(path, arguments);
}

}  // namespace pelio
