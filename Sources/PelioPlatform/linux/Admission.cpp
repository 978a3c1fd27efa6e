// Checks a socket peer's identity, namespaces and executable signature before it is served.
#include "Admission.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "PelioPlatform/client/linux/AccountLookup.h"
#include "RunningExecutable.h"

namespace pelio::platform {

SignatureCache::SignatureCache(std::string anchorPem, std::size_t capacity, std::chrono::steady_clock::duration lifetime,
                               std::chrono::system_clock::duration settle)
    : anchorPem_(std::move(anchorPem)), capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime), settle_(settle) {}

namespace {

struct FileKey {
  struct stat st {};
  bool operator==(const FileKey& other) const {
    return st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino && st.st_size == other.st.st_size &&
           st.st_mtim.tv_sec == other.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == other.st.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == other.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == other.st.st_ctim.tv_nsec;
  }
};

Result<FileKey> keyOf(int fd) {
  FileKey key;
  if (::fstat(fd, &key.st) != 0) return systemError("fstat executable");
  return key;
}

}  // namespace

Result<SigningInfo> SignatureCache::verify(int fd, const std::function<Status(const SigningInfo&)>& beforeHashing,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto before = keyOf(fd);
  if (!before) return before.error();
  const struct stat& st = before->st;
  if (!S_ISREG(st.st_mode)) return Error{EINVAL, "the executable is not a regular file"};
  Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
  // A change time in the future (a clock set back) is never settled.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  const bool settled = std::chrono::system_clock::now() - changed >= settle_;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end() && now - found->second.verifiedAt < lifetime_) return found->second.result;
    ++verifications_;
  }
  bool refusedBeforeHashing = false;
  VerificationOptions options;
  options.deadline = deadline;
  options.beforeHashing = [&](const SigningInfo& info) -> Status {
    if (beforeHashing) {
      if (auto passed = beforeHashing(info); !passed) {
        refusedBeforeHashing = true;
        return passed;
      }
    }
    std::lock_guard lock(mutex_);
    ++hashes_;
    return success();
  };
  // Verified outside the lock: hashing a large file must not hold up other admissions.
  Result<SigningInfo> verified = verifyFileSignature(fd, anchorPem_, options);
  if (refusedBeforeHashing || (!verified && verified.error().code == ETIMEDOUT)) return verified;
  // What was read may mix the bytes before and after a change made meanwhile: the answer holds for
  // this connection, which runs the file as it was mapped, but is not kept under either key.
  if (!settled) return verified;
  if (auto after = keyOf(fd); !after || !(*after == *before)) return verified;
  std::lock_guard lock(mutex_);
  // A small cache of whole-file results; dropping everything when full keeps it simple and bounded.
  if (entries_.size() >= capacity_ && entries_.find(key) == entries_.end()) entries_.clear();
  entries_.insert_or_assign(key, Entry{verified, now});
  return verified;
}

std::size_t SignatureCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t SignatureCache::verifications() const {
  std::lock_guard lock(mutex_);
  return verifications_;
}

std::size_t SignatureCache::hashes() const {
  std::lock_guard lock(mutex_);
  return hashes_;
}

std::shared_ptr<const Result<CodeRequirement>> RequirementCache::get(std::string_view text) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(text);
  if (found != entries_.end()) return found->second;
  auto parsed = std::make_shared<const Result<CodeRequirement>>(CodeRequirement::parse(text));
  if (entries_.size() >= 16) entries_.clear();
  entries_.emplace(std::string(text), parsed);
  return parsed;
}

Result<gid_t> groupIdOf(const std::string& name) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  const int rc = lookUpAccount(
      buffer, [&](char* data, std::size_t size) { return ::getgrnam_r(name.c_str(), &entry, data, size, &found); });
  if (rc != 0) return Error{rc, "group " + name + ": " + std::strerror(rc)};
  if (found == nullptr) return Error{ENOENT, "there is no group " + name};
  return found->gr_gid;
}

Result<AdmittedPeer> admitPeer(int socketFd, const AdmissionRules& rules, SignatureCache& cache) {
  if (!rules.requirement) return Error{EPERM, "no requirement is set"};
  const Result<CodeRequirement>& requirement = *rules.requirement;
  if (!requirement) return Error{EPERM, "the requirement does not parse: " + requirement.error().message};
  if (!rules.clientGroup) return Error{EPERM, "the client group does not exist"};
  auto peer = identifyPeer(socketFd);
  if (!peer) return peer.error();
  pid_t pid = peer->credentials.pid;
  // The kernel grants the client group only to an exec of the installed setgid client, in secure
  // mode (no preloaded or audit libraries) and beyond the reach of other processes of the user.
  // Pinned at connect, so a process that connects and then execs the client does not hold it.
  if (peer->credentials.gid != *rules.clientGroup) {
    return Error{EPERM, "process " + std::to_string(pid) + " connected with effective gid " +
                            std::to_string(peer->credentials.gid) + ", not the client group's"};
  }
  // Inside a user namespace of its own a process can repoint /proc/PID/exe at a signed file, and
  // inside a pid namespace of its own its pid would mean another process here.
  auto namespaces = checkSameNamespaces(peer->pidfd.get(), pid);
  if (!namespaces) return namespaces.error();
  auto executable = openPeerExecutable(peer->pidfd.get(), pid);
  if (!executable) return executable.error();
  // Reopening through /proc/PID/exe reaches the file's path now, which on an overlay (or a file
  // system a server answers for) need not be the file that was exec'd and runs.
  auto mountNamespace = openMountNamespace(peer->pidfd.get(), pid);
  if (!mountNamespace) return mountNamespace.error();
  if (auto running = checkRunningExecutable(peer->pidfd.get(), pid, executable->get(), mountNamespace->get()); !running) {
    return running.error();
  }
  // From the descriptor, never by path: the file checked is the one the process runs. Only a file
  // whose signature already satisfies the requirement is hashed, so a stranger's file costs us
  // its signature block alone.
  auto satisfies = [&](const SigningInfo& signing) -> Status {
    if (!requirement->isSatisfiedBy(signing)) return Error{EPERM, "its signature does not satisfy the requirement"};
    return success();
  };
  auto info = cache.verify(executable->get(), satisfies, rules.deadline);
  if (!info) return Error{EPERM, "process " + std::to_string(pid) + ": " + info.error().message};
  if (!requirement->isSatisfiedBy(*info)) {
    return Error{EPERM, "process " + std::to_string(pid) + " does not satisfy the requirement"};
  }
  return AdmittedPeer{peer->credentials, std::move(peer->pidfd), std::move(*mountNamespace)};
}

}  // namespace pelio::platform
