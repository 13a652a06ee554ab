// What a client saved compared with what the host pushed (see saved_units.h).
#include "support/saved_units.h"

#include <gtest/gtest.h>

namespace zmr_test {

void expect_units_as_pushed(const std::vector<bytes> &got, size_t from_got, const std::vector<bytes> &pushed,
                            size_t from_pushed, int (*type_of)(const bytes &), size_t *compared) {
    *compared = 0;
    ASSERT_FALSE(pushed.empty());
    for (size_t i = from_got; i < got.size(); ++i, ++*compared) {
        const bytes &expected = pushed[(from_pushed + *compared) % pushed.size()];
        if (i + 1 == got.size() && got[i].size() < expected.size()) {
            // The last picture may be cut where the client stopped reading.
            EXPECT_EQ(got[i], expected.substr(0, got[i].size())) << "unit " << *compared;
            break;
        }
        ASSERT_EQ(got[i].size(), expected.size()) << "unit " << *compared << " (type " << type_of(got[i]) << ")";
        ASSERT_TRUE(got[i] == expected) << "unit " << *compared << " differs";
    }
}

}  // namespace zmr_test
