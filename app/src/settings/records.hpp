/*
 * Plain records that carry the requests and replies of the settings, custom-field and dialog
 * commands as JSON. Each record names itself in record_name. Its fields() pairs every JSON key
 * with the member that holds it, so the key text, not the member name, is what travels. The
 * replies share a success flag and a message. Their optional members hold a payload that only some
 * answers carry, such as the settings on a successful read.
 */
#pragma once
// Requests and replies of the settings, custom-field and dialog commands.
#include "lib/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sealdesk::settings {

using json_io::field;

// One user's stored preferences. The folder and image are optional and come back as none when
// their stored column is NULL. The badge defaults to shown.
struct UserSettings {
    std::string download_location_mode;
    std::optional<std::string> default_download_folder;
    std::optional<std::string> default_signature_image;
    bool show_verified_badge = true;
    static constexpr std::string_view record_name = "UserSettings";
    static constexpr auto fields() {
        using R = UserSettings;
        return std::tuple{field("download_location_mode", &R::download_location_mode),
                          field("default_download_folder", &R::default_download_folder),
                          field("default_signature_image", &R::default_signature_image),
                          field("show_verified_badge", &R::show_verified_badge)};
    }
};

// Saving replaces the user's whole row, so every member of settings is written, including any that
// are none.
struct SaveSettingsRequest {
    int32_t user_id = 0;
    UserSettings settings;
    static constexpr std::string_view record_name = "SaveSettingsRequest";
    static constexpr auto fields() {
        using R = SaveSettingsRequest;
        return std::tuple{field("user_id", &R::user_id), field("settings", &R::settings)};
    }
};

struct GetSettingsResponse {
    bool success = false;
    std::string message;
    // Filled on every successful read, either with the stored row or with default_settings() when
    // the user has no row; empty on any failure.
    std::optional<UserSettings> settings;
    static constexpr std::string_view record_name = "GetSettingsResponse";
    static constexpr auto fields() {
        using R = GetSettingsResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("settings", &R::settings)};
    }
};

// The reply for commands that return only an outcome, such as saving settings or deleting a saved
// custom field.
struct SimpleResponse {
    bool success = false;
    std::string message;
    static constexpr std::string_view record_name = "SimpleResponse";
    static constexpr auto fields() {
        using R = SimpleResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message)};
    }
};

struct SavedCustomField {
    int64_t id = 0;
    std::string label;
    std::string value;
    static constexpr std::string_view record_name = "SavedCustomField";
    static constexpr auto fields() {
        using R = SavedCustomField;
        return std::tuple{field("id", &R::id), field("label", &R::label), field("value", &R::value)};
    }
};

struct SaveCustomFieldResponse {
    bool success = false;
    std::string message;
    std::optional<int64_t> id;
    static constexpr std::string_view record_name = "SaveCustomFieldResponse";
    static constexpr auto fields() {
        using R = SaveCustomFieldResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message), field("id", &R::id)};
    }
};

struct CustomFieldsResponse {
    bool success = false;
    std::string message;
    std::vector<SavedCustomField> items;  // "fields" (the name of the record description)
    static constexpr std::string_view record_name = "CustomFieldsResponse";
    static constexpr auto fields() {
        using R = CustomFieldsResponse;
        // The member cannot be called fields because the static fields() already takes that name
        // in the record, so only the JSON key carries it.
        return std::tuple{field("success", &R::success), field("message", &R::message), field("fields", &R::items)};
    }
};

struct PickFolderResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> folder_path;
    static constexpr std::string_view record_name = "PickFolderResponse";
    static constexpr auto fields() {
        using R = PickFolderResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("folder_path", &R::folder_path)};
    }
};

struct SaveDialogResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> saved_path;
    bool cancelled = false;
    static constexpr std::string_view record_name = "SaveDialogResponse";
    static constexpr auto fields() {
        using R = SaveDialogResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("saved_path", &R::saved_path), field("cancelled", &R::cancelled)};
    }
};

}  // namespace sealdesk::settings
