// The shared record-reading rules, on a small pair of records shaped like the
// signing ones (a box list inside a request).
#include "lib/json_record.hpp"

#include <gtest/gtest.h>

using namespace sealdesk::json_io;

namespace {

// A record is read and written through the tuple that fields() returns, one name and member
// pointer per field. The tuple's order is the order of the written keys and the position of each
// value in the array form. Because min_array_len is 3, the array form may leave out the trailing
// alias: [1,0.5,1] reads with alias null, [1,0.5] fails, and five elements fail as too many.
struct Box {
    uint32_t page{};
    double x{};
    float w{};
    std::optional<std::string> alias;
    // This name is the one error messages show, as in "expected struct Box" and "expected struct
    // Box with 4 elements".
    static constexpr std::string_view record_name = "Box";
    // The error for a short array still counts every field ("with 4 elements"), not this minimum.
    static constexpr size_t min_array_len = 3;
    static constexpr auto fields() {
        // w is a float: 0.08 read into it and written back as a double comes out as
        // 0.07999999821186066 in the cases below, while x, a double, writes 1 as 1.0.
        return std::tuple{field("page", &Box::page), field("x", &Box::x), field("w", &Box::w), field("alias", &Box::alias)};
    }
};

// Req sets no min_array_len, so its array form needs all five values: ["p",[],"m",null] is refused
// with "invalid length 4, expected struct Req with 5 elements".
struct Req {
    std::string pdf;
    std::vector<Box> boxes;
    std::string mode;
    std::optional<int32_t> user_id;
    // The custom entries are a text-to-text map; a null value or an array in its place is refused,
    // and an empty object reads as an empty map, not as null.
    std::optional<TextEntries> custom;
    static constexpr std::string_view record_name = "Req";
    static constexpr auto fields() {
        return std::tuple{field("pdf", &Req::pdf), field("boxes", &Req::boxes), field("mode", &Req::mode),
                          field("user_id", &Req::user_id), field("custom", &Req::custom)};
    }
};

// The result is the reader's error message after "ERR ", or the record written back after "OK ".
// The written form shows every field in declaration order, so unset optionals appear as null and
// unknown input keys are gone.
std::string outcome(const char* text) {
    auto r = read<Req>(json::parse(text));
    if (!r) return "ERR " + r.error();
    return "OK " + write(*r);
}

}  // namespace

// Each pair is an input text and the exact outcome expected from it; a field of the wrong kind
// reports the kind it found, with its text for numbers, and a value out of range reports an
// invalid value.
TEST(Records, ReadingRules) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pdf":"p","boxes":[],"mode":"m"})", R"(OK {"pdf":"p","boxes":[],"mode":"m","user_id":null,"custom":null})"},
        {R"({"pdf":"p","boxes":[],"mode":"m","user_id":null,"custom":null,"extra":[1,{}]})",
         R"(OK {"pdf":"p","boxes":[],"mode":"m","user_id":null,"custom":null})"},
        {R"({"mode":"m"})", "ERR missing field `pdf`"},
        {R"({"pdf":"p","boxes":[]})", "ERR missing field `mode`"},
        {R"({"pdf":"p","boxes":null,"mode":"m"})", "ERR invalid type: null, expected a sequence"},
        {R"({"pdf":"p","boxes":[],"mode":null})", "ERR invalid type: null, expected a string"},
        // Keys are taken in sorted order: the bad `boxes` is met before the missing `mode`
        // and before the bad `user_id`.
        {R"({"user_id":"x","pdf":"p","boxes":5})", "ERR invalid type: integer `5`, expected a sequence"},
        {R"({"pdf":"p","boxes":[],"mode":"m","user_id":5.0})", "ERR invalid type: floating point `5.0`, expected i32"},
        {R"({"pdf":"p","boxes":[],"mode":"m","user_id":2147483648})", "ERR invalid value: integer `2147483648`, expected i32"},
        {R"({"pdf":"p","boxes":[],"Mode":"m"})", "ERR missing field `mode`"},
        {R"({"pdf":"p","boxes":[],"mode":"m","custom":{}})", R"(OK {"pdf":"p","boxes":[],"mode":"m","user_id":null,"custom":{}})"},
        {R"({"pdf":"p","boxes":[],"mode":"m","custom":{"a":null}})", "ERR invalid type: null, expected a string"},
        // Entries keep the text's order; a repeated key keeps its first place and last value.
        {R"({"pdf":"p","boxes":[],"mode":"m","custom":{"Zeta":"1","Alpha":"2","Mid":"3","Zeta":"4"}})",
         R"(OK {"pdf":"p","boxes":[],"mode":"m","user_id":null,"custom":{"Zeta":"4","Alpha":"2","Mid":"3"}})"},
        // Whatever the text's order, the first failing field by sorted key is reported.
        {R"({"user_id":"x","mode":1,"boxes":7,"pdf":"p"})", "ERR invalid type: integer `7`, expected a sequence"},
        {R"({"pdf":"p","boxes":[],"mode":"m","custom":[]})", "ERR invalid type: sequence, expected a map"},
        {R"({"pdf":"a","pdf":"b","boxes":[],"mode":"m"})", R"(OK {"pdf":"b","boxes":[],"mode":"m","user_id":null,"custom":null})"},
        // Boxes: object and array forms, kinds.
        {R"({"pdf":"p","mode":"m","boxes":[{"page":0,"x":1,"w":0.08}]})",
         R"(OK {"pdf":"p","boxes":[{"page":0,"x":1.0,"w":0.07999999821186066,"alias":null}],"mode":"m","user_id":null,"custom":null})"},
        {R"({"pdf":"p","mode":"m","boxes":[{"page":-1,"x":1,"w":1}]})", "ERR invalid value: integer `-1`, expected u32"},
        {R"({"pdf":"p","mode":"m","boxes":[{"page":1.0,"x":1,"w":1}]})", "ERR invalid type: floating point `1.0`, expected u32"},
        {R"({"pdf":"p","mode":"m","boxes":[{"page":1,"x":1,"w":1},{"page":1,"x":1}]})", "ERR missing field `w`"},
        {R"({"pdf":"p","mode":"m","boxes":[{"page":1,"x":1,"w":1,"alias":7}]})", "ERR invalid type: integer `7`, expected a string"},
        {R"({"pdf":"p","mode":"m","boxes":[[1,0.5,1]]})",
         R"(OK {"pdf":"p","boxes":[{"page":1,"x":0.5,"w":1.0,"alias":null}],"mode":"m","user_id":null,"custom":null})"},
        {R"({"pdf":"p","mode":"m","boxes":[[1,0.5,1,"a"]]})",
         R"(OK {"pdf":"p","boxes":[{"page":1,"x":0.5,"w":1.0,"alias":"a"}],"mode":"m","user_id":null,"custom":null})"},
        {R"({"pdf":"p","mode":"m","boxes":[[1,0.5]]})", "ERR invalid length 2, expected struct Box with 4 elements"},
        {R"({"pdf":"p","mode":"m","boxes":[[1,0.5,1,null,9]]})", "ERR invalid length 5, expected fewer elements in array"},
        {R"({"pdf":"p","mode":"m","boxes":[7]})", "ERR invalid type: integer `7`, expected struct Box"},
        // The array form of the request itself takes every field.
        {R"(["p",[],"m",null,null])", R"(OK {"pdf":"p","boxes":[],"mode":"m","user_id":null,"custom":null})"},
        {R"(["p",[],"m",null])", "ERR invalid length 4, expected struct Req with 5 elements"},
        {R"(null)", "ERR invalid type: null, expected struct Req"},
        {R"("x")", "ERR invalid type: string \"x\", expected struct Req"},
    };
    // Streaming the input into the failure message shows which case broke.
    for (const auto& [in, want] : cases) EXPECT_EQ(outcome(in), want) << in;
}
