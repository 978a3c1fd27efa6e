// The signed record, the block's place at the end of the file, and reading and hashing the file.
#include "PelioPlatform/SignatureBlock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "PelioPlatform/OpenSslHandles.h"

namespace pelio::platform {

bool validIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierBytes) return false;
  for (char c : identifier) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Status preadExactly(int fd, char* out, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("pread");
    }
    if (n == 0) return Error{0, "file shrank while it was read"};
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return success();
}

Result<uint64_t> regularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("fstat");
  if (!S_ISREG(st.st_mode)) return Error{0, "not a regular file"};
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> digestPrefix(int fd, uint64_t length,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return sslError("SHA-256");
  std::vector<char> buffer(kReadChunkBytes);
  uint64_t offset = 0;
  while (offset < length) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return Error{ETIMEDOUT, "gave up hashing the file at the deadline"};
    }
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    if (auto s = preadExactly(fd, buffer.data(), chunk, offset); !s) return s.error();
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), chunk) != 1) return sslError("SHA-256");
    offset += chunk;
  }
  std::string digest(kDigestBytes, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1 ||
      size != kDigestBytes) {
    return sslError("SHA-256");
  }
  return digest;
}

std::string encodeContent(const SignedContent& content) {
  std::string out;
  out += static_cast<char>(kContentVersion);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((content.length >> shift) & 0xff);
  out += content.digest;
  out += static_cast<char>((content.identifier.size() >> 8) & 0xff);
  out += static_cast<char>(content.identifier.size() & 0xff);
  out += content.identifier;
  return out;
}

Result<SignedContent> decodeContent(std::string_view bytes) {
  if (bytes.size() < kContentFixedBytes) return Error{0, "signed content is too short"};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (byte(0) != kContentVersion) return Error{0, "signed content has unknown version " + std::to_string(byte(0))};
  SignedContent content;
  for (size_t i = 1; i <= 8; ++i) content.length = (content.length << 8) | byte(i);
  content.digest = std::string(bytes.substr(9, kDigestBytes));
  const size_t idLength = (size_t{byte(9 + kDigestBytes)} << 8) | byte(10 + kDigestBytes);
  if (bytes.size() != kContentFixedBytes + idLength) return Error{0, "signed content has the wrong size"};
  content.identifier = std::string(bytes.substr(kContentFixedBytes));
  if (!validIdentifier(content.identifier)) return Error{0, "signed identifier is malformed"};
  return content;
}

Result<uint64_t> locateSignature(int fd, uint64_t fileSize, uint32_t* derLength) {
  if (fileSize < kSignatureTrailerBytes) return Error{0, "file is not signed (too short to hold a signature)"};
  std::array<char, kSignatureTrailerBytes> trailer{};
  if (auto s = preadExactly(fd, trailer.data(), trailer.size(), fileSize - trailer.size()); !s) return s.error();
  if (std::string_view(trailer.data() + 4, kSignatureMagic.size()) != kSignatureMagic) {
    return Error{0, "file is not signed (no signature at its end)"};
  }
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(trailer[i]);
  if (length == 0 || length > kMaxSignatureDerBytes || length > fileSize - kSignatureTrailerBytes) {
    return Error{0, "signature length " + std::to_string(length) + " does not fit the file"};
  }
  *derLength = length;
  return fileSize - kSignatureTrailerBytes - length;
}

}  // namespace pelio::platform
