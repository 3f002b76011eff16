#include "sign/payloads.hpp"

#include "lib/base64.hpp"
#include "platform/memory.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace sealdesk::sign {

std::string_view strip_data_url_view(std::string_view text) {
    // The marker "base64," ends in a comma, which base64 itself never holds:
    // look at the commas only, so a whole document is scanned once (a search
    // for the marker stops at every "b").
    constexpr std::string_view stem = "base64";
    for (auto comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        if (comma >= stem.size() && text.substr(comma - stem.size(), stem.size()) == stem) {
            text.remove_prefix(comma + 1);
            break;
        }
    }
    // The text can be a whole document: walk in from both ends only.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int64_t start = 0;
    int64_t end = static_cast<int64_t>(text.size());
    while (start < end) {
        int64_t next = start;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    while (end > start) {
        // The last character begins at most three continuation bytes back.
        int64_t lead = end - 1;
        while (lead > start && end - lead < 4 && U8_IS_TRAIL(s[lead])) --lead;
        int64_t next = lead;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (next != end || c < 0 || !u_isUWhiteSpace(c)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

std::expected<std::string, std::string> decode_base64_payload(std::string_view text) {
    const std::string_view in = strip_data_url_view(text);
    const size_t bound = base64_decoded_size_bound(in);
    std::string out;
    out.reserve(bound);
    platform::advise_huge_pages(out.data(), bound);
    std::expected<size_t, std::string> size;
    out.resize_and_overwrite(bound, [&](char* dst, size_t) {
        size = base64_decode_strict(in, dst);
        return size ? *size : 0;
    });
    if (!size) return std::unexpected(std::move(size.error()));
    return out;
}

std::expected<std::string, std::string> decode_base64_payload(std::string&& text) {
    const std::string_view in = strip_data_url_view(text);
    auto size = base64_decode_strict(in, text.data());
    if (!size) return std::unexpected(std::move(size.error()));
    text.resize(*size);
    return std::move(text);
}

}  // namespace sealdesk::sign
