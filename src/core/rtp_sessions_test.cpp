// The registry's session records: handed out zeroed and cache-line aligned from shared chunks,
// given back for reuse, and a record made elsewhere given to free().
#include "core/rtp_sessions.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool zeroed(const rtp_session_list_item_t *item) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(item);
    for (size_t i = 0; i < sizeof *item; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

TEST(RtpSessionRecords, ComeZeroedAlignedAndDistinctAcrossChunksAndAreReused) {
    // More records than one chunk holds.
    std::vector<rtp_session_list_item_t *> items;
    std::set<uintptr_t> seen;
    for (int i = 0; i < 300; ++i) {
        rtp_session_list_item_t *item = rtp_session_item_new();
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % 64, 0u);
        EXPECT_TRUE(zeroed(item)) << i;
        // No record overlaps another.
        for (uintptr_t other : seen) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(item);
            EXPECT_TRUE(at + sizeof *item <= other || other + sizeof *item <= at);
        }
        seen.insert(reinterpret_cast<uintptr_t>(item));
        memset(item, 0xA5, sizeof *item);
        items.push_back(item);
    }
    for (size_t i = 0; i < items.size(); i += 2) rtp_session_item_delete(items[i]);
    for (size_t i = 0; i < items.size(); i += 2) {
        items[i] = rtp_session_item_new();
        ASSERT_NE(items[i], nullptr);
        EXPECT_TRUE(zeroed(items[i])) << "a reused record keeps its last contents";
        EXPECT_EQ(seen.count(reinterpret_cast<uintptr_t>(items[i])), 1u) << "freed records are not reused";
    }
    for (rtp_session_list_item_t *item : items) rtp_session_item_delete(item);
    rtp_session_item_delete(nullptr);
}

TEST(RtpSessionRecords, ARecordFromTheHeapGoesToFree) {
    // The address sanitizer reports a heap record pushed into the chunks, or one never freed.
    auto *heap = static_cast<rtp_session_list_item_t *>(calloc(1, sizeof(rtp_session_list_item_t)));
    ASSERT_NE(heap, nullptr);
    rtp_session_item_delete(heap);
    rtp_session_list_item_t *item = rtp_session_item_new();
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item, heap);
    rtp_session_item_delete(item);
}

}  // namespace
