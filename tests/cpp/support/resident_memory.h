// The process's resident memory as Linux reports it, for tests of what a
// step gives back to the system.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrin::testing {

// A sanitizer's allocator keeps its own pages: glibc's give-back does not
// reach them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedHeap = true;
#else
inline constexpr bool kSanitizedHeap = false;
#endif
#else
inline constexpr bool kSanitizedHeap = false;
#endif

// Bytes resident now, the peak since the last reset_resident_peak(), and the
// anonymous part of the first (heap and anonymous mappings).
struct Resident {
  uint64_t now = 0;
  uint64_t peak = 0;
  uint64_t anon = 0;
};

inline Resident resident() {
  std::ifstream status("/proc/self/status");
  Resident r;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string name;
    uint64_t kib = 0;
    in >> name >> kib;
    if (name == "VmRSS:") r.now = kib << 10;
    if (name == "VmHWM:") r.peak = kib << 10;
    if (name == "RssAnon:") r.anon = kib << 10;
  }
  return r;
}

// Restarts the peak at the resident size; false where the system refuses.
inline bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  return static_cast<bool>(clear << "5" << std::flush);
}

// Puts every allocation of this process on the heap and stops free() from
// giving any pages back by itself: from then on only an explicit give-back
// lowers the resident size. False where glibc refuses the settings.
inline bool keep_freed_heap() {
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1;
}

}  // namespace tavrin::testing
