// The page's base64 texts: any input either fails with a text or decodes to
// bytes that encode back to the very text that was decoded (the decoder is
// strict, so decoding is one to one). Decoding in place and into a buffer of
// its own agree, and both refuse exactly what a plain two-pass check refuses,
// with its text.
#include "lib/base64.hpp"
#include "sign/payloads.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Checks every rule on its own, in the order the refusals rank: the text of
// the refusal, or none for strict base64.
std::optional<std::string> plain_refusal(std::string_view in) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto fail = [](std::string why) { return "base64 decode failed: " + why; };
    size_t pad = 0;
    while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t data_len = in.size() - pad;
    if (pad > 2) return fail(fmt::format("Invalid symbol 61, offset {}.", data_len));
    for (size_t i = 0; i < data_len; ++i)
        if (alphabet.find(in[i]) == std::string_view::npos)
            return fail(fmt::format("Invalid symbol {}, offset {}.", unsigned(static_cast<std::uint8_t>(in[i])), i));
    const size_t rem = data_len % 4;
    if (rem == 1) return fail(fmt::format("Invalid input length: {}", in.size()));
    if (pad != (rem == 0 ? 0 : 4 - rem)) return fail("Invalid padding");
    if (rem != 0) {
        const auto last = static_cast<std::uint8_t>(in[data_len - 1]);
        if (alphabet.find(static_cast<char>(last)) & (rem == 2 ? 0x0F : 0x03))
            return fail(fmt::format("Invalid last symbol {}, offset {}.", unsigned(last), data_len - 1));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = sealdesk::sign::decode_base64_payload(text);
    auto in_place = sealdesk::sign::decode_base64_payload(std::string(text));
    if (bytes != in_place) std::abort();
    const auto refusal = plain_refusal(sealdesk::sign::strip_data_url_view(text));
    if (bytes.has_value() == refusal.has_value()) std::abort();
    if (!bytes) {
        if (bytes.error() != *refusal) std::abort();
        return 0;
    }
    if (sealdesk::base64_encode(*bytes) != sealdesk::sign::strip_data_url_view(text)) std::abort();
    return 0;
}
