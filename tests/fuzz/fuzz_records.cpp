// The record reader: any JSON text read as each request record, and what
// reads back written again. Reading may fail; it must never crash, throw or
// hit undefined behaviour.
#include "auth/records.hpp"
#include "lib/json_record.hpp"
#include "settings/records.hpp"
#include "sign/records.hpp"

#include <cstddef>
#include <cstdint>

namespace {

using namespace sealdesk;

template <class T>
void read_and_write(const json_io::json& value) {
    json_io::json copy = value;  // read() gives up the texts of a mutable value
    auto record = json_io::read<T>(copy);
    if (record) (void)json_io::write(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = json_io::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    read_and_write<sign::SignRequest>(value);
    read_and_write<sign::SessionStartRequest>(value);
    read_and_write<sign::SessionSignRequest>(value);
    read_and_write<sign::FinalizeBatchRequest>(value);
    read_and_write<auth::LoginRequest>(value);
    read_and_write<auth::RegisterRequest>(value);
    read_and_write<settings::SaveSettingsRequest>(value);
    return 0;
}
