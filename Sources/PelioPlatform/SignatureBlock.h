// The signature block appended to a signed file: the record its signature covers, where the block
// lies in the file, and the reads and the hash of the file's bytes that every check shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PelioShared/Result.h"

namespace pelio::platform {

// Layout of the signature block at the end of a signed file: the DER SignedData, its length as
// 32 bits big-endian, then kSignatureMagic.
inline constexpr std::string_view kSignatureMagic = "\nPELIO-SIGNATURE-1\n";
inline constexpr size_t kSignatureTrailerBytes = 4 + kSignatureMagic.size();
inline constexpr size_t kMaxSignatureDerBytes = 1 << 20;

// The signed content, a fixed binary record:
//   u8 version (1) | u64 BE signed length | 32 bytes SHA-256 | u16 BE identifier length | identifier
inline constexpr uint8_t kContentVersion = 1;
inline constexpr size_t kDigestBytes = 32;
inline constexpr size_t kContentFixedBytes = 1 + 8 + kDigestBytes + 2;
inline constexpr size_t kMaxIdentifierBytes = 255;
inline constexpr size_t kReadChunkBytes = 1 << 16;

struct SignedContent {
  uint64_t length = 0;
  std::string digest;  // raw, kDigestBytes
  std::string identifier;
};

// 1 to kMaxIdentifierBytes printable ASCII characters, no space.
bool validIdentifier(std::string_view identifier);

// Reads exactly size bytes at offset; a short file is an error.
Status preadExactly(int fd, char* out, size_t size, uint64_t offset);

// The size of the regular file open at fd; fails for anything else.
Result<uint64_t> regularFileSize(int fd);

// SHA-256 of the first length bytes of fd, read in bounded chunks; gives up past the deadline.
Result<std::string> digestPrefix(int fd, uint64_t length,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The record as the signature covers it, and back; decoding fails on any other form.
std::string encodeContent(const SignedContent& content);
Result<SignedContent> decodeContent(std::string_view bytes);

// Locates the block from the end: magic, then length, then the DER it bounds. Returns the length of
// the signed prefix and sets *derLength; fails when the file carries no signature that fits it.
Result<uint64_t> locateSignature(int fd, uint64_t fileSize, uint32_t* derLength);

}  // namespace pelio::platform
