// Writes one line per level and target, for the filter test.
#include "lib/log.hpp"

#include <string_view>

int main() {
    using namespace sealdesk;
    log::init_from_env();
    log::info(log::kLib, "lib-info");
    log::error(log::kLib, "lib-error");
    log::info(log::kSign, "sign-info");
    log::warn(log::kSign, "sign-warn");
    // Outside text with a forged line, a terminal escape, a NUL, a C1 control
    // and a byte that is not UTF-8; letters of other scripts and tabs stay.
    using namespace std::string_view_literals;
    log::warn(log::kLib, "outside: {}", "a.pdf\n[ERROR] forged\x1b[31mred\0x\xc2\x9bz\xffé\tat x"sv);
}
