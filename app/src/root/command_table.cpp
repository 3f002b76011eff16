// Every command a page can call: name, how it runs, its argument keys in
// reading order and its handler. The handler's parameter types are the
// argument kinds; its return type is the reply. Commands that read or write
// whole files (a batch archive, a download, a copy) run as tasks: on the
// window's thread a large file would freeze the window for seconds.
#include "root/commands.hpp"
#include "auth/auth.hpp"
#include "connectivity/connectivity.hpp"
#include "history/history.hpp"
#include "settings/settings.hpp"
#include "sign/commands.hpp"

#include <fmt/format.h>

namespace sealdesk {
namespace {

// Left over from the first skeleton; no page calls it.
std::string greet(std::string name) { return fmt::format("Hello, {}! Greetings from the signing desk.", name); }

}  // namespace

const std::vector<Command>& command_table() {
    using enum Runs;
    static const std::vector<Command> table = {
        command("greet", in_place, {"name"}, &greet),
        command("sign_pdf_with_image", task, {"payload"}, &sign::sign_pdf_with_image),
        command("session_start", task, {"payload"}, &sign::session_start),
        command("session_sign", task, {"payload"}, &sign::session_sign),
        command("session_end", task, {"sessionToken"}, &sign::session_end),
        command("multi_sign", task, {"payload"}, &sign::multi_sign),
        command("list_certificates", task, {}, &sign::list_certificates),
        command("open_file_in_default_app", task, {"filePath"}, &sign::open_file_in_default_app),
        command("finalize_batch_zip", task, {"payload"}, &sign::finalize_batch_zip),
        command("register_user", in_place, {"payload"}, &auth::register_user),
        command("login_user", in_place, {"payload"}, &auth::login_user),
        command("list_documents", in_place, {"userId", "search"}, &history::list_documents),
        command("delete_document", in_place, {"documentId", "deleteFile"}, &history::delete_document),
        command("get_document_count", in_place, {"userId"}, &history::get_document_count),
        command("read_file_as_base64", task, {"filePath"}, &history::read_file_as_base64),
        command("list_folder_files", in_place, {"folderPath"}, &history::list_folder_files),
        command("save_file_to_folder", task, {"sourcePath", "folderPath", "filename"}, &history::save_file_to_folder),
        command("save_to_downloads", task, {"sourcePath", "filename"}, &history::save_to_downloads),
        command("zip_files", task, {"filePaths"}, &history::zip_files),
        command("get_user_settings", in_place, {"userId"}, &settings::get_user_settings),
        command("save_user_settings", in_place, {"payload"}, &settings::save_user_settings),
        command("save_custom_field", in_place, {"userId", "label", "value"}, &settings::save_custom_field),
        command("get_saved_custom_fields", in_place, {"userId"}, &settings::get_saved_custom_fields),
        command("delete_saved_custom_field", in_place, {"id"}, &settings::delete_saved_custom_field),
        command("pick_folder", task, {"purpose", "startFolder"}, &settings::pick_folder),
        command("save_file_with_dialog", task, {"sourcePath", "suggestedName"}, &settings::save_file_with_dialog),
        command("check_internet", task, {}, &connectivity::check_internet),
    };
    return table;
}

void dispatch(Invocation inv) { dispatch(command_table(), std::move(inv)); }

}  // namespace sealdesk
