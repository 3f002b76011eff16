/*
 * Creates and checks Argon2 password hashes in PHC string form, which stores the variant, version,
 * parameters and salt next to the hash, so older hashes keep verifying after these constants
 * change. New hashes use Argon2id with a random 16-byte salt drawn through libsodium.
 */
#include "auth/auth.hpp"

#include <argon2.h>
#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace sealdesk::auth {
namespace {

// Parameters for new hashes only: 19456 KiB of memory, 2 passes, 1 lane and a 32-byte output.
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;

}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password) {
    if (sodium_init() < 0) return std::unexpected(std::string("Password hashing failed: random source unavailable"));
    std::array<uint8_t, kSaltLen> salt{};
    randombytes_buf(salt.data(), salt.size());

    // The length includes the terminating NUL, which the resize below cuts off.
    const size_t len = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltLen, kHashLen, Argon2_id);
    std::string encoded(len, '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(),
                                         salt.size(), kHashLen, encoded.data(), encoded.size());
    sodium_memzero(salt.data(), salt.size());
    if (rc != ARGON2_OK) return std::unexpected(fmt::format("Password hashing failed: {}", argon2_error_message(rc)));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify_password(std::string_view phc, std::string_view password) {
    // The variant is part of the stored string; the rest of its parameters
    // (version, memory, passes, lanes, salt, output length) are read by libargon2.
    argon2_type type;
    if (phc.starts_with("$argon2id$")) type = Argon2_id;
    else if (phc.starts_with("$argon2i$")) type = Argon2_i;
    else if (phc.starts_with("$argon2d$")) type = Argon2_d;
    else return false;
    const std::string stored(phc);  // libargon2 wants a NUL-terminated string
    // An embedded NUL would make c_str() end the string early, so such input is refused.
    if (stored.find('\0') != std::string::npos) return false;
    return argon2_verify(stored.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace sealdesk::auth
