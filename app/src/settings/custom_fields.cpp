/*
 * Keeps a user's saved label-and-value pairs in the saved_custom_fields table: save, list and
 * delete. Each call opens its own connection and answers success, a message and its data, instead
 * of failing. Saving does not add a second copy: an identical row for the same user is answered
 * with its existing id.
 */
#include "settings/settings.hpp"

#include "auth/unicode_text.hpp"
#include "lib/clock.hpp"
#include "lib/db.hpp"

#include <fmt/format.h>

namespace sealdesk::settings {

SaveCustomFieldResponse save_custom_field(int32_t user_id, std::string label, std::string value) {
    // Only the trimmed texts are matched and stored, so " Name " and "Name" are the same field.
    // One of the two may be empty; only both empty is refused.
    const std::string l(text::trim_white_space(label));
    const std::string v(text::trim_white_space(value));
    if (l.empty() && v.empty()) return {false, "Both label and value are empty", std::nullopt};

    auto db = open_db();
    if (!db) return {false, fmt::format("Database error: {}", db.error()), std::nullopt};

    // A failing look-up is not an answer of its own: the insert is tried.
    if (auto find = db->prepare("SELECT id FROM saved_custom_fields WHERE user_id = ?1 AND label = ?2 AND value = ?3")) {
        find->bind(1, user_id).bind(2, l).bind(3, v);
        if (auto more = find->step(); more && *more) {
            // A matching row whose id cannot be read falls through to the insert, which then adds
            // a second copy.
            if (auto id = find->int64(0)) return {true, "Already saved", *id};
        }
    }

    auto insert = db->prepare(
        "INSERT INTO saved_custom_fields (user_id, label, value, created_at)\n"
        "         VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return {false, fmt::format("Save failed: {}", insert.error()), std::nullopt};
    insert->bind(1, user_id).bind(2, l).bind(3, v).bind(4, now_rfc3339());
    if (auto r = insert->run(); !r) return {false, fmt::format("Save failed: {}", r.error()), std::nullopt};
    // The id is read from the connection that ran the insert, right after it.
    return {true, "Saved", db->last_insert_rowid()};
}

CustomFieldsResponse get_saved_custom_fields(int32_t user_id) {
    auto db = open_db();
    if (!db) return {false, fmt::format("Database error: {}", db.error()), {}};
    auto stmt = db->prepare("SELECT id, label, value FROM saved_custom_fields WHERE user_id = ?1 ORDER BY id ASC");
    if (!stmt) return {false, fmt::format("Query prepare failed: {}", stmt.error()), {}};
    stmt->bind(1, user_id);

    std::vector<SavedCustomField> out;
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;  // an error ends the list; what was read stays
        auto id = stmt->int64(0);
        auto label = stmt->text(1);
        auto value = stmt->text(2);
        if (!id || !label || !value) continue;  // a row of other kinds is skipped
        out.push_back({*id, std::move(*label), std::move(*value)});
    }
    return {true, "", std::move(out)};
}

SimpleResponse delete_saved_custom_field(int64_t id) {
    auto db = open_db();
    if (!db) return {false, fmt::format("Database error: {}", db.error())};
    // Rows are deleted by id alone, whoever saved them. The answer is "Deleted" whenever the
    // statement runs, whether or not a row matched.
    auto stmt = db->prepare("DELETE FROM saved_custom_fields WHERE id = ?1");
    if (!stmt) return {false, fmt::format("Delete failed: {}", stmt.error())};
    stmt->bind(1, id);
    if (auto r = stmt->run(); !r) return {false, fmt::format("Delete failed: {}", r.error())};
    return {true, "Deleted"};
}

}  // namespace sealdesk::settings
