// The allocator and page settings of the client platform layer.
#include "PelioPlatform/client/Memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace pelio::platform {
namespace {

// How many of the pages of [data, data + size), all whole, the kernel has mapped.
std::size_t residentPages(char* data, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  if (::mincore(data, size, resident.data()) != 0) return 0;
  std::size_t count = 0;
  for (unsigned char flags : resident) count += flags & 1;
  return count;
}

// Whether this kernel maps pages ahead on request at all.
bool kernelPopulatesAhead() {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool populates = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0;
  ::munmap(probe, page);
  return populates;
}

TEST(PrefaultTest, MapsTheWholePagesOfTheRoomAndLeavesTheirBytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 64;
  void* mapped = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* base = static_cast<char*>(mapped);
  // Bytes already written in the first page, which the room starts within.
  std::memset(base, 'x', page);
  ASSERT_EQ(residentPages(base, pages * page), 1u);

  // From within the first page to within the last: the pages between are the room's own.
  prefaultForWriting(std::span<char>(base + 100, pages * page - 200));
  const std::size_t mappedAfter = residentPages(base, pages * page);
  if (!kernelPopulatesAhead()) {
    ::munmap(mapped, pages * page);
    GTEST_SKIP() << "this kernel cannot populate pages ahead (before Linux 5.14)";
  }
  EXPECT_EQ(mappedAfter, pages - 1) << "the last page, only part of the room, is left to fault in";
  for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(base[i], 'x') << "byte " << i << " changed";
  for (std::size_t i = page; i < pages * page; ++i) ASSERT_EQ(base[i], '\0') << "byte " << i << " changed";
  ::munmap(mapped, pages * page);
}

TEST(PrefaultTest, RoomOfNoWholePageOrNoneAtAllIsLeftAlone) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* base = static_cast<char*>(mapped);
  struct Case {
    std::span<char> room;
    const char* why;
  } cases[] = {
      {std::span<char>(), "no room"},
      {std::span<char>(base + 1, 1), "one byte"},
      {std::span<char>(base + 10, 3 * page), "less than the size worth a call"},
  };
  for (const Case& c : cases) {
    prefaultForWriting(c.room);
    EXPECT_EQ(residentPages(base, 4 * page), 0u) << c.why;
  }
  ::munmap(mapped, 4 * page);
}

}  // namespace
}  // namespace pelio::platform
