// subview: the same part as std::string_view::substr wherever substr has one, an empty view at
// the end where substr would throw, and views that keep pointing into the text they cut.
#include "text_view.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(TextView, SubviewCutsAsSubstrAndStopsAtTheEnd) {
    constexpr std::string_view text = "CSeq: 12\r\n";
    constexpr size_t npos = std::string_view::npos;
    struct cut {
        size_t pos, n;
    };
    // Every position up to the end, with lengths inside, at and past what is left.
    for (size_t pos = 0; pos <= text.size(); ++pos)
        for (const size_t n : {size_t{0}, size_t{1}, text.size() - pos, text.size() + 1, npos}) {
            const std::string_view got = zmr::subview(text, pos, n);
            EXPECT_EQ(got, text.substr(pos, n)) << "pos " << pos << " n " << n;
            EXPECT_EQ(got.data(), text.data() + pos) << "pos " << pos << " n " << n;
        }
    EXPECT_EQ(zmr::subview(text, 6), "12\r\n");
    // Behind the end: empty, at the end of the text (substr throws std::out_of_range).
    for (const cut c : {cut{text.size() + 1, 0}, cut{text.size() + 5, npos}, cut{npos, npos}}) {
        const std::string_view got = zmr::subview(text, c.pos, c.n);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(got.data(), text.data() + text.size());
    }
    EXPECT_TRUE(zmr::subview(std::string_view(), 0).empty());
    EXPECT_TRUE(zmr::subview(std::string_view(), 3, 2).empty());
}

}  // namespace
