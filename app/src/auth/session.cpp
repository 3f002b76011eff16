/*
 * Issues sign-in sessions: a random version 4 UUID goes back to the client, while the sessions
 * table keeps only its SHA-256 in hex, with creation and expiry times as RFC 3339 UTC text.
 */
#include "auth/auth.hpp"

#include "lib/clock.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace sealdesk::auth {
namespace {

// 2592000 seconds is 30 × 86400, thirty days; expires_at is now plus this.
constexpr std::chrono::seconds kSessionLifetime{2592000};  // 30 days

// Gives 64 lower-case hex characters, two per digest byte.
std::string sha256_hex(std::string_view s) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
    std::string out;
    out.reserve(d.size() * 2);
    for (unsigned char b : d) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

std::optional<std::string> new_session_token() {
    // randombytes_buf draws from getrandom().
    if (sodium_init() < 0) return std::nullopt;
    std::array<uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    // Byte 6 keeps its low nibble under a high nibble of 4, and byte 8 keeps its low six bits
    // under the bits 10, so the text has the form xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

std::optional<std::string> create_session(Db& db, int64_t user_id) {
    auto token = new_session_token();
    if (!token) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    auto stmt = db.prepare(
        "INSERT INTO sessions (user_id, token, created_at, expires_at)\n"
        "         VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return std::nullopt;
    // Only the digest is stored: a copy of the database does not hand out live sessions.
    stmt->bind(1, user_id)
        .bind(2, sha256_hex(*token))
        .bind(3, rfc3339_utc(now))
        .bind(4, rfc3339_utc(now + kSessionLifetime));
    if (!stmt->run()) return std::nullopt;
    return token;
}

}  // namespace sealdesk::auth
