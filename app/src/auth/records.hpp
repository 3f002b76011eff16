/*
 * Declares the JSON records exchanged by the account commands. Each struct names itself in
 * record_name and lists in fields() each JSON key paired with the member it fills, so a new member
 * also needs a matching entry there.
 */
#pragma once
// Requests and the reply of the account commands.
#include "lib/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sealdesk::auth {

struct LoginRequest {
    std::string email;
    std::string password;
    static constexpr std::string_view record_name = "LoginRequest";
    static constexpr auto fields() {
        return std::tuple{json_io::field("email", &LoginRequest::email),
                          json_io::field("password", &LoginRequest::password)};
    }
};

struct RegisterRequest {
    std::string full_name;
    std::string email;
    std::string password;
    static constexpr std::string_view record_name = "RegisterRequest";
    static constexpr auto fields() {
        return std::tuple{json_io::field("full_name", &RegisterRequest::full_name),
                          json_io::field("email", &RegisterRequest::email),
                          json_io::field("password", &RegisterRequest::password)};
    }
};

// On failure only success and message are set. A successful sign-in or registration fills user_id
// and full_name from the account, and fills token when a session row was stored.
struct AuthResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> token;
    std::optional<int64_t> user_id;
    std::optional<std::string> full_name;
    static constexpr std::string_view record_name = "AuthResponse";
    static constexpr auto fields() {
        return std::tuple{json_io::field("success", &AuthResponse::success),
                          json_io::field("message", &AuthResponse::message),
                          json_io::field("token", &AuthResponse::token),
                          json_io::field("user_id", &AuthResponse::user_id),
                          json_io::field("full_name", &AuthResponse::full_name)};
    }
};

}  // namespace sealdesk::auth
