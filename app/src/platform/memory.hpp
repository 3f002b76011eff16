#pragma once
// Hints about how the process uses its memory.
#include <cstddef>

namespace sealdesk::platform {

// `data` is a fresh buffer of `size` bytes about to be written in full (a
// decoded document): ask for huge pages, so that filling it takes one page
// fault per 2 MiB instead of one per 4 KiB. Only a hint; small buffers and a
// refusal change nothing.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace sealdesk::platform
