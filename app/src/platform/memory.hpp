#pragma once
// Hints about how the process uses its memory.
#include <cstddef>
#include <optional>

namespace sealdesk::platform {

// `data` is a fresh buffer of `size` bytes about to be written in full (a
// decoded document): ask for huge pages, so that filling it takes one page
// fault per 2 MiB instead of one per 4 KiB. Only a hint; small buffers and a
// refusal change nothing.
void advise_huge_pages(void* data, std::size_t size);

// Replies of a few MB (a history listing, a signed document's base64) are
// built and freed on every call. The allocator gives such blocks back to the
// system and the next call faults them in afresh, a page at a time; from here
// on it keeps up to 64 MiB of freed memory for reuse and serves blocks up to
// 32 MiB from it. These are the limits it settles on by itself once it has
// freed a 32 MiB block; larger blocks, such as whole documents, still come
// and go on their own. Call once at start-up.
void reuse_freed_memory();

// How many processes the kernel has ended since boot because memory ran short
// (its out-of-memory killer); none where the kernel does not count them.
std::optional<unsigned long long> oom_kills();

}  // namespace sealdesk::platform
