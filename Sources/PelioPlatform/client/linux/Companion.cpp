// Executes a program beside our own executable, through the descriptor whose owner was checked.
#include "PelioPlatform/client/Companion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "PelioPlatform/client/UniqueFd.h"

extern char** environ;

namespace pelio::platform {
namespace {

Status failure(const std::string& what, int code) { return Status::failure(what + ": " + std::strerror(code), code); }

}  // namespace

Status execProgramBesideSelf(std::string_view name, char* const argv[]) {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return failure("cannot find this program's own file", errno);
  std::string path(self, static_cast<std::size_t>(length));
  path.erase(path.rfind('/') + 1);
  path += name;

  struct stat own{};
  if (::stat("/proc/self/exe", &own) != 0) return failure("cannot examine this program's own file", errno);
  UniqueFd program(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!program) return failure("cannot open " + path, errno);
  struct stat found{};
  if (::fstat(program.get(), &found) != 0) return failure("cannot examine " + path, errno);
  if (!S_ISREG(found.st_mode) || found.st_uid != own.st_uid || (found.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::failure(path + " is not owned by the owner of this program, or others may write it; not running it",
                           EPERM);
  }
  ::fexecve(program.get(), argv, environ);
  return failure("cannot run " + path, errno);
}

}  // namespace pelio::platform
