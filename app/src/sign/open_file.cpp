// open_file_in_default_app: hands a path to the desktop's opener.
#include "lib/log.hpp"
#include "platform/opener.hpp"
#include "sign/commands.hpp"

#include <fmt/format.h>

namespace sealdesk::sign {

std::expected<std::nullptr_t, std::string> open_file_in_default_app(std::string file_path) {
    log::info(log::kSign, "Opening file in default app: {}", file_path);
    // The path travels as one argument of its own: no shell ever sees it.
    if (auto started = platform::open_with_default_app(file_path); !started)
        return std::unexpected(fmt::format("Failed to open file: {}", started.error()));
    return nullptr;
}

}  // namespace sealdesk::sign
