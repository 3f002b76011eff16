/*
 * Reads and writes one user's row of the user_settings table. Each call opens its own database
 * connection and prepares a single statement. A failure at any stage, from opening to running,
 * becomes an unsuccessful reply whose message names that stage.
 */
#include "settings/settings.hpp"

#include "lib/clock.hpp"
#include "lib/db.hpp"
#include "lib/log.hpp"

#include <limits>

namespace sealdesk::settings {

UserSettings default_settings() { return UserSettings{"ask", std::nullopt, std::nullopt, true}; }

GetSettingsResponse get_user_settings(int32_t user_id) {
    log::info(log::kSettings, "Fetching settings for user_id={}", user_id);
    auto db = open_db();
    if (!db) return {false, fmt::format("Database error: {}", db.error()), std::nullopt};

    auto stmt = db->prepare(
        "SELECT download_location_mode, default_download_folder, default_signature_image, show_verified_badge\n"
        "         FROM user_settings WHERE user_id = ?1");
    if (!stmt) return {false, fmt::format("Query failed: {}", stmt.error()), std::nullopt};
    stmt->bind(1, user_id);
    auto more = stmt->step();
    if (!more) return {false, fmt::format("Query failed: {}", more.error()), std::nullopt};
    // A missing row is not an error: a user who never saved gets success with the defaults.
    if (!*more) return {true, "", default_settings()};

    auto mode = stmt->text(0);
    if (!mode) return {false, "Query failed: download_location_mode is not text", std::nullopt};
    // A badge value that is not a 32-bit integer (NULL, text) shows the badge.
    auto badge = stmt->int64(3);
    // Only a stored 0 hides the badge. A value of 0 gives false; 1 or 7 give true. An empty read
    // such as NULL, or 5000000000 (outside the 32-bit range), also gives true.
    const bool show = !badge || *badge < std::numeric_limits<int32_t>::min() ||
                      *badge > std::numeric_limits<int32_t>::max() || *badge != 0;
    // Columns 1 and 2 are read as optional text, so a NULL folder or image stays none.
    return {true, "", UserSettings{std::move(*mode), stmt->text(1), stmt->text(2), show}};
}

SimpleResponse save_user_settings(SaveSettingsRequest payload) {
    log::info(log::kSettings, "Saving settings for user_id={}", payload.user_id);
    auto db = open_db();
    if (!db) return {false, fmt::format("Database error: {}", db.error())};

    // The timestamp is taken once per save and stored with the row as updated_at.
    const std::string now = now_rfc3339();
    auto stmt = db->prepare(
        "INSERT OR REPLACE INTO user_settings\n"
        "         (user_id, download_location_mode, default_download_folder, default_signature_image, "
        "show_verified_badge, updated_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return {false, fmt::format("Save failed: {}", stmt.error())};
    const auto& s = payload.settings;
    // The row is replaced whole: a field sent as none becomes NULL.
    stmt->bind(1, payload.user_id)
        .bind(2, s.download_location_mode)
        .bind(3, s.default_download_folder)
        .bind(4, s.default_signature_image)
        .bind(5, s.show_verified_badge ? 1 : 0)
        .bind(6, now);
    // Only a completed run reports success; a failed run returns the database layer's message
    // after "Save failed".
    if (auto r = stmt->run(); !r) return {false, fmt::format("Save failed: {}", r.error())};
    return {true, "Settings saved"};
}

}  // namespace sealdesk::settings
