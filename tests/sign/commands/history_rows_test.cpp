// What a History row records of a signed document: its page count.
#include "harness.hpp"

#include "sign/history_rows.hpp"

using namespace sealdesk;
using namespace sealdesk::sign;
using namespace sealdesk::test;

TEST(SignedFiles, PageCountIsTheLargestPageComparedUnsigned) {
    auto boxes = [](std::initializer_list<uint32_t> pages) {
        std::vector<SignatureBox> out;
        for (auto p : pages) out.push_back(SignatureBox{.page = p});
        return out;
    };
    EXPECT_EQ(page_count(boxes({3, 1, 7})), 7);
    EXPECT_EQ(page_count(boxes({})), 1);
    EXPECT_EQ(page_count(boxes({0})), 0);
    EXPECT_EQ(page_count(boxes({2, 0xFFFFFFFFu})), -1);  // same 32 bits, read signed
}
