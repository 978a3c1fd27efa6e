// pelio-codesign's commands, their options read by getopt_long.
#include "pelio-codesign/CodesignTool.h"

#include <getopt.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "PelioPlatform/CodeRequirement.h"
#include "PelioPlatform/CodeSignature.h"
#include "pelio-codesign/Signing.h"
#include "PelioPlatform/TrustAnchor.h"
#include "PelioBuildConfig.h"

namespace pelio {
namespace {

constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
constexpr std::streamsize kMaxPemBytes = 1 << 20;

constexpr std::string_view kMainUsage =
    "usage: pelio-codesign COMMAND [OPTIONS] FILE\n"
    "\n"
    "commands:\n"
    "  sign    append a signature to FILE (in place; an existing signature is replaced)\n"
    "  verify  check FILE's signature against the trust anchor and a requirement\n"
    "  show    print what FILE's signature holds, without any trust decision\n"
    "\n"
    "  --version  print the version and exit\n"
    "\n"
    "Run 'pelio-codesign COMMAND --help' for a command's options.\n";

constexpr std::string_view kSignUsage =
    "usage: pelio-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID FILE\n"
    "\n"
    "Signs FILE in place as ID with the private key KEY.pem and its certificate CERT.pem;\n"
    "CHAIN.pem holds intermediate certificates to carry in the signature. A signature FILE\n"
    "already has is replaced. FILE is replaced atomically and keeps its mode.\n"
    "Exit status: 0 signed, 1 signing failed, 2 usage error.\n";

constexpr std::string_view kVerifyUsage =
    "usage: pelio-codesign verify [--anchor ANCHOR.pem] [--requirement TEXT] FILE\n"
    "\n"
    "Checks that FILE carries a sound signature whose certificate chains to the anchor (by\n"
    "default the one compiled into this tool) and, with --requirement, that it satisfies TEXT,\n"
    "for example: identifier \"com.example.pelio\" and anchor apple generic and\n"
    "certificate leaf[subject.OU] = \"DEVTEAM000\"\n"
    "Exit status: 0 valid, 1 invalid (the reason goes to stderr), 2 usage error.\n";

constexpr std::string_view kShowUsage =
    "usage: pelio-codesign show FILE\n"
    "\n"
    "Prints the identifier, digest, signer and validity of FILE's signature. It makes no trust\n"
    "decision: use verify for that.\n"
    "Exit status: 0 shown, 1 FILE carries no readable signature, 2 usage error.\n";

int usageError(std::ostream& err, std::string_view usage, const std::string& message) {
  err << "pelio-codesign: " << message << "\n\n" << usage;
  return kExitUsage;
}

// Reads a PEM file of bounded size; nothing of its content is ever printed.
std::optional<std::string> readPemFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(kMaxPemBytes) + 1, '\0');
  in.read(text.data(), kMaxPemBytes + 1);
  if (in.bad()) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  if (in.gcount() > kMaxPemBytes) {
    *error = path + " is larger than 1 MiB";
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Options of one command: each --name takes exactly one value, given once; the one operand is FILE.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
  bool help = false;
};

// The words after the command, read by getopt_long against the command's options (their names
// without "--"); options and operands may come in any order, "--" ends the options.
std::optional<Arguments> parseArguments(const std::vector<std::string>& words,
                                        const std::vector<std::string_view>& known, std::string* error) {
  // getopt_long's state is global: one parse at a time.
  static std::mutex parsing;
  std::lock_guard lock(parsing);

  constexpr int kHelp = 256;
  // Each known option's index, offset past kHelp so no value is a character.
  std::vector<std::string> names(known.begin(), known.end());
  std::vector<option> options;
  options.push_back({"help", no_argument, nullptr, kHelp});
  for (std::size_t i = 0; i < names.size(); ++i) {
    options.push_back({names[i].c_str(), required_argument, nullptr, kHelp + 1 + static_cast<int>(i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> storage = words;
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  Arguments args;
  // ":": a missing value is told apart from an unknown option. 0 starts the scan afresh.
  opterr = 0;
  optind = 0;
  for (;;) {
    const int got = getopt_long(argc, argv.data(), ":h", options.data(), nullptr);
    if (got == -1) break;
    if (got == 'h' || got == kHelp) {
      args.help = true;
      continue;
    }
    if (got == ':') {
      *error = std::string(argv[optind - 1]) + " needs a value";
      return std::nullopt;
    }
    if (got == '?') {
      const bool shortOption = optopt > 0 && optopt < kHelp;
      *error = "unknown option '" +
               (shortOption ? "-" + std::string(1, static_cast<char>(optopt)) : std::string(argv[optind - 1])) + "'";
      return std::nullopt;
    }
    const std::string name = "--" + names[static_cast<std::size_t>(got - kHelp - 1)];
    for (const auto& [given, value] : args.options) {
      if (given == name) {
        *error = name + " given twice";
        return std::nullopt;
      }
    }
    args.options.emplace_back(name, optarg);
  }
  // getopt_long has moved the operands behind the options, in their order.
  for (int i = optind; i < argc; ++i) args.operands.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> option(const Arguments& args, std::string_view name) {
  for (const auto& [key, value] : args.options) {
    if (key == name) return value;
  }
  return std::nullopt;
}

int runSign(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::string error;
  auto args = parseArguments(words, {"key", "cert", "chain", "identifier"}, &error);
  if (!args) return usageError(err, kSignUsage, error);
  if (args->help) {
    out << kSignUsage;
    return kExitValid;
  }
  const auto key = option(*args, "--key");
  const auto cert = option(*args, "--cert");
  const auto identifier = option(*args, "--identifier");
  if (!key || !cert || !identifier) return usageError(err, kSignUsage, "sign needs --key, --cert and --identifier");
  if (args->operands.size() != 1) return usageError(err, kSignUsage, "sign takes exactly one FILE");

  platform::SigningIdentity identity;
  auto keyPem = readPemFile(*key, &error);
  if (!keyPem) return usageError(err, kSignUsage, error);
  identity.privateKeyPem = std::move(*keyPem);
  auto certPem = readPemFile(*cert, &error);
  if (!certPem) return usageError(err, kSignUsage, error);
  identity.certificatePem = std::move(*certPem);
  if (const auto chain = option(*args, "--chain")) {
    auto chainPem = readPemFile(*chain, &error);
    if (!chainPem) return usageError(err, kSignUsage, error);
    identity.chainPem = std::move(*chainPem);
  }

  const std::string& file = args->operands[0];
  auto status = platform::signFile(file, identity, *identifier);
  if (!status) {
    err << "pelio-codesign: cannot sign " << file << ": " << status.error().message << "\n";
    return kExitInvalid;
  }
  return kExitValid;
}

int runVerify(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::string error;
  auto args = parseArguments(words, {"anchor", "requirement"}, &error);
  if (!args) return usageError(err, kVerifyUsage, error);
  if (args->help) {
    out << kVerifyUsage;
    return kExitValid;
  }
  if (args->operands.size() != 1) return usageError(err, kVerifyUsage, "verify takes exactly one FILE");

  std::string anchor(platform::compiledInAnchorPem());
  if (const auto anchorPath = option(*args, "--anchor")) {
    auto pem = readPemFile(*anchorPath, &error);
    if (!pem) return usageError(err, kVerifyUsage, error);
    anchor = std::move(*pem);
  }
  std::optional<CodeRequirement> requirement;
  if (const auto text = option(*args, "--requirement")) {
    auto parsed = CodeRequirement::parse(*text);
    if (!parsed) return usageError(err, kVerifyUsage, parsed.error().message);
    requirement = std::move(*parsed);
  }

  const std::string& file = args->operands[0];
  auto info = platform::verifySignedFile(file, anchor);
  if (!info) {
    err << file << ": invalid: " << info.error().message << "\n";
    return kExitInvalid;
  }
  if (!info->anchorTrusted) {
    err << file << ": invalid: not trusted: " << info->untrustedReason << "\n";
    return kExitInvalid;
  }
  if (requirement && !requirement->isSatisfiedBy(*info)) {
    err << file << ": invalid: does not satisfy the requirement (identifier \"" << info->identifier
              << "\", leaf OU \"" << info->leafOrganizationalUnit << "\")\n";
    return kExitInvalid;
  }
  out << file << ": valid: identifier \"" << info->identifier << "\", leaf OU \""
            << info->leafOrganizationalUnit << "\"\n";
  return kExitValid;
}

int runShow(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::string error;
  auto args = parseArguments(words, {}, &error);
  if (!args) return usageError(err, kShowUsage, error);
  if (args->help) {
    out << kShowUsage;
    return kExitValid;
  }
  if (args->operands.size() != 1) return usageError(err, kShowUsage, "show takes exactly one FILE");
  const std::string& file = args->operands[0];
  auto description = platform::describeSignedFile(file);
  if (!description) {
    err << file << ": " << description.error().message << "\n";
    return kExitInvalid;
  }
  const auto& d = *description;
  out << "file: " << file << "\n"
            << "identifier: " << d.identifier << "\n"
            << "digest: sha256:" << d.digestHex
            << (d.digestMatches ? " (matches the file)" : " (does NOT match the file)") << "\n"
            << "signed length: " << d.signedLength << "\n"
            << "signer: " << d.signerSubject << "\n"
            << "organizational unit: " << (d.leafOrganizationalUnit.empty() ? "(not exactly one)" : d.leafOrganizationalUnit)
            << "\n"
            << "valid from: " << d.notBefore << "\n"
            << "valid until: " << d.notAfter << "\n"
            << "certificates: " << d.certificateCount << "\n";
  return kExitValid;
}

}  // namespace

int runCodesign(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.empty()) {
    err << kMainUsage;
    return kExitUsage;
  }
  const std::string& command = arguments[0];
  if (command == "-h" || command == "--help" || command == "help") {
    out << kMainUsage;
    return kExitValid;
  }
  if (command == "--version") {
    out << "pelio-codesign " << PELIO_VERSION << "\n";
    return kExitValid;
  }
  // The command's own words, after a name for getopt's messages.
  std::vector<std::string> words = arguments;
  words[0] = "pelio-codesign " + command;
  if (command == "sign") return runSign(words, out, err);
  if (command == "verify") return runVerify(words, out, err);
  if (command == "show") return runShow(words, out, err);
  return usageError(err, kMainUsage, "unknown command '" + command + "'");
}

}  // namespace pelio
