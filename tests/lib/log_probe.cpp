// Writes one line per level and target, for the filter test.
#include "lib/log.hpp"

int main() {
    using namespace sealdesk;
    log::init_from_env();
    log::info(log::kLib, "lib-info");
    log::error(log::kLib, "lib-error");
    log::info(log::kSign, "sign-info");
    log::warn(log::kSign, "sign-warn");
}
