#pragma once
// Standard base64 alphabet with padding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sealdesk {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace sealdesk
