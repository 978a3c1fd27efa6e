// pelio-codesign: signs an executable, verifies its signature, shows what a signature holds.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "PelioPlatform/CodeRequirement.h"
#include "PelioPlatform/CodeSignature.h"
#include "PelioPlatform/TrustAnchor.h"
#include "PelioBuildConfig.h"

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

int usageError(std::string_view usage, const std::string& message) {
  std::cerr << "pelio-codesign: " << message << "\n\n" << usage;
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

// Options of one command: each --name takes exactly one value; the one operand is FILE.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
  bool help = false;
};

std::optional<Arguments> parseArguments(int argc, char** argv, const std::vector<std::string_view>& known,
                                        std::string* error) {
  Arguments args;
  bool onlyOperands = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (onlyOperands || arg.empty() || arg[0] != '-' || arg == "-") {
      args.operands.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyOperands = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      args.help = true;
      continue;
    }
    bool isKnown = false;
    for (std::string_view name : known) isKnown = isKnown || arg == name;
    if (!isKnown) {
      *error = "unknown option '" + std::string(arg) + "'";
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      *error = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    for (const auto& [name, value] : args.options) {
      if (name == arg) {
        *error = std::string(arg) + " given twice";
        return std::nullopt;
      }
    }
    args.options.emplace_back(std::string(arg), argv[++i]);
  }
  return args;
}

std::optional<std::string> option(const Arguments& args, std::string_view name) {
  for (const auto& [key, value] : args.options) {
    if (key == name) return value;
  }
  return std::nullopt;
}

int runSign(int argc, char** argv) {
  std::string error;
  auto args = parseArguments(argc, argv, {"--key", "--cert", "--chain", "--identifier"}, &error);
  if (!args) return usageError(kSignUsage, error);
  if (args->help) {
    std::cout << kSignUsage;
    return kExitValid;
  }
  const auto key = option(*args, "--key");
  const auto cert = option(*args, "--cert");
  const auto identifier = option(*args, "--identifier");
  if (!key || !cert || !identifier) return usageError(kSignUsage, "sign needs --key, --cert and --identifier");
  if (args->operands.size() != 1) return usageError(kSignUsage, "sign takes exactly one FILE");

  pelio::platform::SigningIdentity identity;
  auto keyPem = readPemFile(*key, &error);
  if (!keyPem) return usageError(kSignUsage, error);
  identity.privateKeyPem = std::move(*keyPem);
  auto certPem = readPemFile(*cert, &error);
  if (!certPem) return usageError(kSignUsage, error);
  identity.certificatePem = std::move(*certPem);
  if (const auto chain = option(*args, "--chain")) {
    auto chainPem = readPemFile(*chain, &error);
    if (!chainPem) return usageError(kSignUsage, error);
    identity.chainPem = std::move(*chainPem);
  }

  const std::string& file = args->operands[0];
  auto status = pelio::platform::signFile(file, identity, *identifier);
  if (!status) {
    std::cerr << "pelio-codesign: cannot sign " << file << ": " << status.error().message << "\n";
    return kExitInvalid;
  }
  return kExitValid;
}

int runVerify(int argc, char** argv) {
  std::string error;
  auto args = parseArguments(argc, argv, {"--anchor", "--requirement"}, &error);
  if (!args) return usageError(kVerifyUsage, error);
  if (args->help) {
    std::cout << kVerifyUsage;
    return kExitValid;
  }
  if (args->operands.size() != 1) return usageError(kVerifyUsage, "verify takes exactly one FILE");

  std::string anchor(pelio::platform::compiledInAnchorPem());
  if (const auto anchorPath = option(*args, "--anchor")) {
    auto pem = readPemFile(*anchorPath, &error);
    if (!pem) return usageError(kVerifyUsage, error);
    anchor = std::move(*pem);
  }
  std::optional<pelio::CodeRequirement> requirement;
  if (const auto text = option(*args, "--requirement")) {
    auto parsed = pelio::CodeRequirement::parse(*text);
    if (!parsed) return usageError(kVerifyUsage, parsed.error().message);
    requirement = std::move(*parsed);
  }

  const std::string& file = args->operands[0];
  auto info = pelio::platform::verifySignedFile(file, anchor);
  if (!info) {
    std::cerr << file << ": invalid: " << info.error().message << "\n";
    return kExitInvalid;
  }
  if (!info->anchorTrusted) {
    std::cerr << file << ": invalid: not trusted: " << info->untrustedReason << "\n";
    return kExitInvalid;
  }
  if (requirement && !requirement->isSatisfiedBy(*info)) {
    std::cerr << file << ": invalid: does not satisfy the requirement (identifier \"" << info->identifier
              << "\", leaf OU \"" << info->leafOrganizationalUnit << "\")\n";
    return kExitInvalid;
  }
  std::cout << file << ": valid: identifier \"" << info->identifier << "\", leaf OU \""
            << info->leafOrganizationalUnit << "\"\n";
  return kExitValid;
}

int runShow(int argc, char** argv) {
  std::string error;
  auto args = parseArguments(argc, argv, {}, &error);
  if (!args) return usageError(kShowUsage, error);
  if (args->help) {
    std::cout << kShowUsage;
    return kExitValid;
  }
  if (args->operands.size() != 1) return usageError(kShowUsage, "show takes exactly one FILE");
  const std::string& file = args->operands[0];
  auto description = pelio::platform::describeSignedFile(file);
  if (!description) {
    std::cerr << file << ": " << description.error().message << "\n";
    return kExitInvalid;
  }
  const auto& d = *description;
  std::cout << "file: " << file << "\n"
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kMainUsage;
    return kExitUsage;
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << kMainUsage;
    return kExitValid;
  }
  if (command == "--version") {
    std::cout << "pelio-codesign " << PELIO_VERSION << "\n";
    return kExitValid;
  }
  if (command == "sign") return runSign(argc, argv);
  if (command == "verify") return runVerify(argc, argv);
  if (command == "show") return runShow(argc, argv);
  return usageError(kMainUsage, "unknown command '" + std::string(command) + "'");
}
