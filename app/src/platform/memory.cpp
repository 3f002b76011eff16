/*
 * Thin wrappers over Linux and glibc memory controls: a huge-page hint through madvise, allocator
 * thresholds set with mallopt, and the kernel's out-of-memory kill counter read from /proc/vmstat.
 */
#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace sealdesk::platform {

void advise_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (size < 2 * kHuge) return;
    // Only whole huge pages inside the buffer can be backed by huge pages.
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB: a 5 MiB buffer at 1 MiB gives first 2 MiB and
    // last 6 MiB, so 4 MiB are advised.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void reuse_freed_memory() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

std::optional<unsigned long long> oom_kills() {
    std::ifstream in("/proc/vmstat");
    std::string name;
    unsigned long long value = 0;
    // Reads name and value pairs until the counter is found or the file ends.
    while (in >> name >> value)
        if (name == "oom_kill") return value;
    return std::nullopt;
}

}  // namespace sealdesk::platform
