/*
 * Runs the sign-in and registration commands: each normalizes the typed email, opens its own
 * database connection and answers with an AuthResponse whose message is shown to the user. Sign-in
 * reads the account row, refuses inactive accounts, checks the Argon2 hash, stamps last_login_at
 * and opens a session. Registration checks for a taken address, hashes the password, inserts the
 * row and opens a session for the new id. Failures come back as unsuccessful replies carrying a
 * message.
 */
#include "auth/auth.hpp"

#include "auth/unicode_text.hpp"
#include "lib/clock.hpp"

#include <fmt/format.h>

namespace sealdesk::auth {
namespace {

// Failure replies carry only the message; the token, user id and name stay empty.
AuthResponse fail(std::string message) { return AuthResponse{false, std::move(message), {}, {}, {}}; }

constexpr std::string_view kAlreadyRegistered = "This email is already registered. Please sign in instead.";

// A failed prepare or step reads as "not registered"; true only when a row with that exact
// normalized address exists.
bool email_registered(Db& db, const std::string& email) {
    auto stmt = db.prepare("SELECT id FROM users WHERE email = ?1");
    if (!stmt) return false;
    stmt->bind(1, email);
    auto more = stmt->step();
    return more && *more;
}

}  // namespace

std::string normalize_email(std::string_view email) { return text::to_lower(text::trim_white_space(email)); }

AuthResponse login_user(LoginRequest payload) {
    const std::string email = normalize_email(payload.email);
    const std::string& password = payload.password;
    if (email.empty() || password.empty()) return fail("Email and password are required");

    auto db = open_db();
    if (!db) return fail(fmt::format("Database error: {}", db.error()));

    struct Row {
        int64_t id;
        std::string full_name, password_hash;
        int64_t is_active;
    };
    auto row = [&]() -> std::optional<Row> {
        auto stmt = db->prepare(
            "SELECT id, full_name, password_hash, is_active\n"
            "             FROM users WHERE email = ?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, email);
        auto more = stmt->step();
        if (!more || !*more) return std::nullopt;
        auto id = stmt->int64(0);
        auto name = stmt->text(1);
        auto hash = stmt->text(2);
        auto active = stmt->int64(3);
        // A NULL or mistyped column makes the account unreadable, which the caller answers the
        // same way as an unknown address.
        if (!id || !name || !hash || !active) return std::nullopt;
        return Row{*id, std::move(*name), std::move(*hash), *active};
    }();
    if (!row) return fail("Invalid email or password");
    // Checked before the password, so the answer is the same for a right and a wrong one.
    if (row->is_active == 0) return fail("Your account has been deactivated. Contact support.");
    if (!verify_password(row->password_hash, password)) return fail("Invalid email or password");

    if (auto upd = db->prepare("UPDATE users SET last_login_at = ?1 WHERE id = ?2")) {
        upd->bind(1, now_rfc3339()).bind(2, row->id);
        (void)upd->run();  // a stale last_login_at does not stop a sign-in
    }
    auto token = create_session(*db, row->id);
    return AuthResponse{true, "Welcome back!", std::move(token), row->id, std::move(row->full_name)};
}

AuthResponse register_user(RegisterRequest payload) {
    const std::string full_name(text::trim_white_space(payload.full_name));
    const std::string email = normalize_email(payload.email);
    const std::string& password = payload.password;
    if (full_name.empty() || email.empty() || password.empty()) return fail("All fields are required");
    // Counts code points, not bytes: "pässwörd" is 10 bytes but 8 code points, so it passes.
    if (text::code_points(password) < 8) return fail("Password must be at least 8 characters");

    auto db = open_db();
    if (!db) return fail(fmt::format("Database error: {}", db.error()));

    // A failing look-up counts as "not registered": the UNIQUE constraint still
    // refuses a duplicate at the insert.
    if (email_registered(*db, email)) return fail(std::string(kAlreadyRegistered));

    // Hashed only after the duplicate check, so a taken address costs no Argon2 work.
    auto hash = hash_password(password);
    if (!hash) return fail(hash.error());

    auto insert = db->prepare(
        "INSERT INTO users (full_name, email, password_hash, created_at, is_active)\n"
        "         VALUES (?1, ?2, ?3, ?4, 1)");
    if (!insert) return fail(fmt::format("Could not create account: {}", insert.error()));
    insert->bind(1, full_name).bind(2, email).bind(3, *hash).bind(4, now_rfc3339());
    if (auto r = insert->run(); !r) {
        // Another registration of the same address may have won the race
        // between the look-up above and this insert.
        if (email_registered(*db, email)) return fail(std::string(kAlreadyRegistered));
        return fail(fmt::format("Could not create account: {}", r.error()));
    }

    // Read on the same connection right after the insert, so it is the new user's id.
    const int64_t id = db->last_insert_rowid();
    auto token = create_session(*db, id);
    return AuthResponse{true, "Account created successfully!", std::move(token), id, full_name};
}

}  // namespace sealdesk::auth
