// Start-up prefaulting. Every start of the plug-in (a help page, a completion
// request) touches some two hundred pages for the first time: the code that
// runs, its static data and the first heap. One page fault each costs tens of
// microseconds in a virtual machine with shadow page tables, while asking the
// kernel to map a range in one call costs a fraction of a microsecond a page.
// So before anything else runs, three calls map what a start will touch
// anyway: the start-up code (placed together by startup-order.ld), the
// writable data and bss, and the first block of the heap. Only a hint: where
// the kernel does not know the request (before Linux 5.14) nothing changes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

// Bounds of the start-up code, defined by startup-order.ld (absent, so null,
// in builds linked without it) and the linker's own bounds of the writable data.
extern "C" {
extern char kr_startup_text_begin[] __attribute__((weak, visibility("hidden")));
extern char kr_startup_text_end[] __attribute__((weak, visibility("hidden")));
extern char __data_start[];
extern char _end[];
}

namespace {

// The smallest page size, not the system's (asking for it would itself touch
// two more pages): with larger pages the kernel refuses a range that is not
// aligned to them, which only loses the hint.
constexpr uintptr_t page = 4096;

void populate(const void* begin, const void* end, int advice) {
  const uintptr_t b = uintptr_t(begin) & ~(page - 1);
  const uintptr_t e = (uintptr_t(end) + page - 1) & ~(page - 1);
  if (begin == nullptr || e <= b) return;
  (void)madvise(reinterpret_cast<void*>(b), e - b, advice);
}

void prefault(int, char**, char**) {
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
  populate(kr_startup_text_begin, kr_startup_text_end, MADV_POPULATE_READ);
  populate(__data_start, _end, MADV_POPULATE_WRITE);
  // The first allocation makes the C library's main heap: what it obtained from
  // the kernel (the allocation and the library's standing pad of 128 KB) is
  // what a start fills. Anything but one contiguous piece below the break
  // (allocations served by separate mappings) is left alone.
  void* first = malloc(1);
  const char* brk = static_cast<const char*>(sbrk(0));
  if (first != nullptr && brk != reinterpret_cast<const char*>(-1) && static_cast<const char*>(first) < brk &&
      brk - static_cast<const char*>(first) <= (1 << 20)) {
    populate(first, brk, MADV_POPULATE_WRITE);
  }
  free(first);
#endif
}

// Run by the dynamic loader before any constructor of the executable.
__attribute__((section(".preinit_array"), used)) void (*preinitEntry)(int, char**, char**) = prefault;

}  // namespace
