// Fuzzes the signature reader and verifier on mutations of a small signed file.
//
// The input is a whole file; the seeds are the signed fixtures in Fuzz/fixtures (a leaf signed
// straight under the fixture anchor, and one signed through an intermediate), so mutations start
// from sound signatures. Each input is written to a memfd and verified from that descriptor
// against the fixture anchor, as the helper verifies a peer's executable. No mutation can make a
// new signature, so any input that verifies must carry exactly the fixture's signed bytes and
// identifier, and the description of such a file must agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "PelioPlatform/CodeSignature.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;

constexpr std::string_view kFixtureIdentifier = "com.example.pelio";

std::string readFixture(const char* name) {
  std::ifstream in(std::string(PELIO_FUZZ_FIXTURES_DIR) + "/" + name, std::ios::binary);
  check(in.good(), "the fixture files are readable");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes before the signature block, by its trailer; the whole file when it has none.
std::string_view signedPart(std::string_view file) {
  if (file.size() < platform::kSignatureTrailerBytes ||
      file.substr(file.size() - platform::kSignatureMagic.size()) != platform::kSignatureMagic) {
    return file;
  }
  std::string_view length = file.substr(file.size() - platform::kSignatureTrailerBytes, 4);
  std::uint64_t der = 0;
  for (char c : length) der = (der << 8) | static_cast<std::uint8_t>(c);
  if (der > file.size() - platform::kSignatureTrailerBytes) return file;
  return file.substr(0, file.size() - platform::kSignatureTrailerBytes - der);
}

struct Fixture {
  std::string anchorPem = readFixture("anchor.pem");
  std::string content = std::string(signedPart(readFixture("signed-script")));
  int fd = -1;

  Fixture() {
    // One memfd for the run: sealed files are not needed, only a descriptor pread can read.
    fd = ::memfd_create("pelio-fuzz-signed", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create");
    check(std::string_view(content) != readFixture("signed-script"), "the fixture carries a signature");
  }
  ~Fixture() { ::close(fd); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void replaceContents(int fd, std::string_view bytes) {
  check(::ftruncate(fd, 0) == 0, "ftruncate the memfd");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    check(wrote > 0, "pwrite the memfd");
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fix = fixture();
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  replaceContents(fix.fd, file);

  auto verified = platform::verifyFileSignature(fix.fd, fix.anchorPem);
  auto described = platform::describeFileSignature(fix.fd);
  if (!verified) {
    check(!verified.error().message.empty(), "a refusal says why");
    return 0;
  }
  check(signedPart(file) == fix.content, "a file that verifies carries exactly the signed bytes");
  check(verified->identifier == kFixtureIdentifier, "a file that verifies names the signed identifier");
  if (verified->anchorTrusted) {
    // A leaf altered anywhere fails its own certificate signature, so only the fixture's leaf chains.
    check(verified->leafOrganizationalUnit == "DEVTEAM000", "a trusted leaf is the fixture's leaf");
  } else {
    check(!verified->untrustedReason.empty(), "an untrusted signature says why");
  }
  check(described.ok(), "a file that verifies can be described");
  check(described->digestMatches, "a file that verifies matches its digest");
  check(described->identifier == verified->identifier, "describe and verify agree on the identifier");
  check(described->signedLength == fix.content.size(), "the signed length is the content's");
  return 0;
}
