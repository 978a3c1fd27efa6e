// Signs a file: the signature block over its bytes, and the file replaced by its signed copy.
#include "pelio-codesign/Signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "PelioPlatform/CmsShape.h"
#include "PelioPlatform/CodeSignature.h"
#include "PelioPlatform/OpenSslHandles.h"
#include "PelioPlatform/SignatureBlock.h"
#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform {

Result<std::string> makeSignatureBlock(const SigningIdentity& identity, std::string_view identifier,
                                       std::string_view digest, uint64_t length) {
  ERR_clear_error();
  if (!validIdentifier(identifier)) {
    return Error{0, "identifier must be 1 to 255 printable ASCII characters without spaces"};
  }
  if (digest.size() != kDigestBytes) return Error{0, "digest must be 32 bytes of SHA-256"};

  BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
  // An empty passphrase callback result: an encrypted key fails instead of prompting on a terminal.
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr,
                                              [](char*, int, int, void*) { return 0; }, nullptr)
                    : nullptr);
  // The key's own text never reaches a message: only OpenSSL's reason is reported.
  if (!key) return sslError("cannot read the private key");
  BioPtr certBio(BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return sslError("cannot read the signing certificate");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return sslError("the private key does not belong to the signing certificate");
  }
  CertStackPtr chain(sk_X509_new_null());
  if (!chain) return sslError("sk_X509_new_null");
  if (!identity.chainPem.empty()) {
    BioPtr chainBio(BIO_new_mem_buf(identity.chainPem.data(), static_cast<int>(identity.chainPem.size())));
    while (X509* extra = chainBio ? PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr) : nullptr) {
      if (sk_X509_push(chain.get(), extra) == 0) {
        X509_free(extra);
        return sslError("sk_X509_push");
      }
    }
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0) return Error{0, "the chain file holds no certificate"};
  }

  const std::string content = encodeContent({length, std::string(digest), std::string(identifier)});
  BioPtr contentBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (!contentBio) return sslError("BIO_new_mem_buf");
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), contentBio.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return sslError("signing failed");

  unsigned char* der = nullptr;
  const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
  if (derLength <= 0) return sslError("encoding the signature failed");
  std::string block(reinterpret_cast<char*>(der), static_cast<size_t>(derLength));
  OPENSSL_free(der);
  if (block.size() > kMaxSignatureDerBytes) return Error{0, "signature is too large (too many certificates)"};
  const uint32_t size = static_cast<uint32_t>(derLength);
  for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>((size >> shift) & 0xff);
  block += kSignatureMagic;
  return block;
}

Status signFile(const std::string& path, const SigningIdentity& identity, std::string_view identifier) {
  struct stat linkInfo {};
  if (::lstat(path.c_str(), &linkInfo) != 0) return systemError(path);
  // Renaming over a symbolic link would replace the link, not the file it names.
  if (S_ISLNK(linkInfo.st_mode)) return Error{0, path + ": is a symbolic link; sign the file it names"};

  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return systemError(path);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return systemError(path);
  if (!S_ISREG(st.st_mode)) return Error{0, path + ": not a regular file"};
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // A file signed before is signed again over its unsigned bytes, so every build can re-sign.
  uint64_t prefix = size;
  uint32_t derLength = 0;
  if (auto old = locateSignature(in.get(), size, &derLength)) prefix = *old;

  auto digest = digestPrefix(in.get(), prefix);
  if (!digest) return Error{digest.error().code, path + ": " + digest.error().message};
  auto block = makeSignatureBlock(identity, identifier, *digest, prefix);
  if (!block) return block.error();
  // A file that verification would refuse unread is not worth signing.
  auto carried = countCarriedCertificates(std::string_view(*block).substr(0, block->size() - kSignatureTrailerBytes));
  if (!carried) return carried.error();
  if (*carried > kMaxSignatureCertificates) {
    return Error{0, "the signature would carry " + std::to_string(*carried) + " certificates; at most " +
                        std::to_string(kMaxSignatureCertificates) + " are accepted"};
  }
  if (prefix + block->size() > kMaxSignedFileBytes) {
    return Error{EFBIG, path + ": a signed file may hold at most " + std::to_string(kMaxSignedFileBytes >> 20) + " MiB"};
  }

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".signing.XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return systemError(temp);
  const auto fail = [&](Error error) {
    ::unlink(temp.c_str());
    return error;
  };

  std::vector<char> buffer(kReadChunkBytes);
  const auto writeAll = [&](const char* data, size_t length) -> Status {
    while (length > 0) {
      const ssize_t n = ::write(out.get(), data, length);
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError(temp);
      }
      data += n;
      length -= static_cast<size_t>(n);
    }
    return success();
  };
  for (uint64_t offset = 0; offset < prefix;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), prefix - offset));
    if (auto s = preadExactly(in.get(), buffer.data(), chunk, offset); !s) return fail(s.error());
    if (auto s = writeAll(buffer.data(), chunk); !s) return fail(s.error());
    offset += chunk;
  }
  if (auto s = writeAll(block->data(), block->size()); !s) return fail(s.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(systemError(temp));
  if (::fsync(out.get()) != 0) return fail(systemError(temp));
  out.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(systemError("rename to " + path));
  return success();
}

}  // namespace pelio::platform
