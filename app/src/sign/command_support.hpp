#pragma once
// Small helpers shared by the signing command files.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sealdesk::sign {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_text(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Frees a buffer's memory now rather than when the command returns: a
// document may be hundreds of megabytes and is held in several forms.
template <class T>
void release(T& buffer) {
    T().swap(buffer);
}

}  // namespace sealdesk::sign
