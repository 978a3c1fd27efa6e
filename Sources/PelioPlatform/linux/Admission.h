// Admission of a socket peer by the code signature of its executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "PelioPlatform/CodeRequirement.h"
#include "PelioPlatform/CodeSignature.h"
#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"
#include "PeerIdentity.h"

namespace pelio::platform {

// Verified signatures of executables, keyed by (device, inode, size, mtime, ctime), so a client
// that reconnects is not hashed again while its file is unchanged. Every write to a file moves its
// ctime, which no caller can set back; but a file system with coarse timestamps can give a second
// change within the same tick the same ctime, so a file changed less than `settle` ago is verified
// afresh each time, as is one whose key moved while it was hashed. An entry is trusted only for a
// while, so a certificate that expires (or becomes valid) is noticed. Thread-safe; bounded.
class SignatureCache {
 public:
  static constexpr std::chrono::seconds kDefaultLifetime{600};
  // Longer than the coarsest timestamps of a local file system (two seconds).
  static constexpr std::chrono::seconds kDefaultSettle{3};

  SignatureCache(std::string anchorPem, std::size_t capacity = 64,
                 std::chrono::steady_clock::duration lifetime = kDefaultLifetime,
                 std::chrono::system_clock::duration settle = kDefaultSettle);

  // The verified signature of the file open at fd, from the cache or freshly verified. A file that
  // fails verification is remembered as failing too, except when beforeHashing refused it (the
  // answer depends on the caller) or the deadline passed while it was hashed.
  Result<SigningInfo> verify(int fd, const std::function<Status(const SigningInfo&)>& beforeHashing = {},
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::size_t size() const;
  // How many times a file was actually verified (not answered from the cache).
  std::size_t verifications() const;
  // How many times verification went on to hash a file's bytes.
  std::size_t hashes() const;

 private:
  using Key = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
  struct Entry {
    Result<SigningInfo> result;
    std::chrono::steady_clock::time_point verifiedAt;
  };
  std::string anchorPem_;
  std::size_t capacity_;
  std::chrono::steady_clock::duration lifetime_;
  std::chrono::system_clock::duration settle_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::size_t verifications_ = 0;
  std::size_t hashes_ = 0;
};

// Parsed requirements by text, so each text is parsed once. Thread-safe; bounded.
class RequirementCache {
 public:
  // The parsed requirement, or the parse error (which admits nobody).
  std::shared_ptr<const Result<CodeRequirement>> get(std::string_view text);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Result<CodeRequirement>>, std::less<>> entries_;
};

// The peer of an admitted connection, as it was when it was admitted.
struct AdmittedPeer {
  PeerCredentials credentials;
  UniqueFd pidfd;
  // Its mount namespace, as opened for the checks; none when a stand-in admitted it.
  UniqueFd mountNamespace;
};

// What a peer must show to be admitted.
struct AdmissionRules {
  // The code requirement its executable must satisfy; none, or one that does not parse, admits
  // nobody.
  std::shared_ptr<const Result<CodeRequirement>> requirement;
  // The effective gid it must hold at connect (the client group); none admits nobody.
  std::optional<gid_t> clientGroup;
  // All admission work stops here: a peer not decided by then is refused (a hash under way gives up).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The gid of the named group, from the group database (getgrnam_r). Fails when there is no such
// group or the database cannot be read.
Result<gid_t> groupIdOf(const std::string& name);

// Decides whether the peer of socketFd may talk to us: it is identified by SO_PEERCRED and its
// pidfd, must hold the client group as its effective gid at connect, must share our user and pid
// namespaces, its executable (opened through that process) must be the file it runs, on a local
// file system and a mount of its own namespace, and carry a signature that satisfies the
// requirement. Fails with the reason otherwise.
Result<AdmittedPeer> admitPeer(int socketFd, const AdmissionRules& rules, SignatureCache& cache);

}  // namespace pelio::platform
