// The page's base64 texts: any input either fails with a text or decodes to
// bytes that encode back to the very text that was decoded (the decoder is
// strict, so decoding is one to one).
#include "lib/base64.hpp"
#include "sign/signed_files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = sealdesk::sign::decode_base64_payload(text);
    if (!bytes) return 0;
    if (sealdesk::base64_encode(*bytes) != sealdesk::sign::strip_data_url_view(text)) std::abort();
    return 0;
}
