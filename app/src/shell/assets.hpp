#pragma once
// Files compiled into the program: the pages of src/ and the shell's own
// page-side scripts. Tables are generated at build time by embed-assets.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sealdesk::shell {

struct Asset {
    std::string_view path;  // from the folder's root, with a leading "/"
    const char* data;
    std::size_t size;
    std::string_view bytes() const { return {data, size}; }
};

struct AssetTable {
    const Asset* files;
    std::size_t count;
    const Asset* find(std::string_view path) const;
};

// The pages of src/.
const AssetTable& embedded_assets();
// The shell global object's scripts (app/src/shell/scripts/).
const AssetTable& shell_scripts();
// The application's icon in its PNG sizes (app/icons/).
const AssetTable& app_icons();

// The asset path that a request path names: "/" is the start page.
std::string asset_path_for(std::string_view request_path);
// The MIME type served for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace sealdesk::shell
