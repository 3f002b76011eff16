#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace standin {

// One signature place as the description gives it: position in fractions of the page, size in
// points against an A4 page.
struct Stamp {
    std::uint32_t page = 0;
    double x_percent = 0;
    double y_percent = 0;
    double width = 0;
    double height = 0;
    std::string signer;
};

// The "signed" copy: the received PDF rewritten with one annotation per stamp and an info entry.
// Fails with the text of a 422 answer when the PDF cannot be read or a stamp's page is not in it.
std::expected<std::string, std::string> make_signed_pdf(std::string_view pdf, std::span<const Stamp> stamps,
                                                        std::string_view document_name, std::string_view mode);

}  // namespace standin
