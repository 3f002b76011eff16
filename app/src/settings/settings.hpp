#pragma once
// Per-user settings, saved custom fields, and the folder and save dialogs.
// Log target: sealdesk_offline_lib::settings (settings only; custom fields
// and dialogs write no log lines).
#include "settings/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sealdesk::settings {

// What a user who never saved gets.
UserSettings default_settings();

GetSettingsResponse get_user_settings(int32_t user_id);
SimpleResponse save_user_settings(SaveSettingsRequest payload);

SaveCustomFieldResponse save_custom_field(int32_t user_id, std::string label, std::string value);
CustomFieldsResponse get_saved_custom_fields(int32_t user_id);
SimpleResponse delete_saved_custom_field(int64_t id);

// `purpose` "pdf-folder" titles the chooser for a folder of PDFs to sign;
// absent, it chooses the default folder for signed PDFs. The chooser opens in
// `start_folder` (the folder the page has set) while it exists, else in the
// documents folder.
PickFolderResponse pick_folder(std::optional<std::string> purpose, std::optional<std::string> start_folder);
SaveDialogResponse save_file_with_dialog(std::string source_path, std::string suggested_name);

}  // namespace sealdesk::settings
