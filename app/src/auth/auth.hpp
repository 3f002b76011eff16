#pragma once
// Local accounts: registration, sign-in, password hashes and sessions.
// This module writes no log lines.
#include "auth/records.hpp"
#include "lib/db.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sealdesk::auth {

AuthResponse login_user(LoginRequest payload);
AuthResponse register_user(RegisterRequest payload);

// Trimmed by White_Space and lower-cased without a locale.
std::string normalize_email(std::string_view email);

// Argon2id PHC string with the parameters for new hashes, or "Password hashing failed: {}".
std::expected<std::string, std::string> hash_password(std::string_view password);
// Checks with the algorithm and parameters recorded in the PHC string itself.
bool verify_password(std::string_view phc, std::string_view password);

// A new version 4 UUID, lower-case and hyphenated, from the OS random source;
// nothing when that source cannot be used.
std::optional<std::string> new_session_token();
// Stores a session row (the token's SHA-256, never the token) valid for 30 days;
// the token, or nothing when the row could not be stored.
std::optional<std::string> create_session(Db& db, int64_t user_id);

}  // namespace sealdesk::auth
