/*
 * Tests the random helpers in three parts. unit_f32 is drawn many times and must stay within 0 and
 * 1, and 1.0 itself can be reached. client_uid is checked for its fixed shape: uppercase hex
 * digits with dashes at set places and two constrained digit pairs. process_client_uid must give
 * one value for the whole process, even when eight threads make the first call at once.
 */
#include "vask/common/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace random_ = vask::common::random;

namespace {

// ASSERT stops at the first draw outside the range, so one bad value does not flood the output.
// The upper bound is inclusive because the scaled maximum integer reaches exactly 1.0.
TEST(Random, UnitFractionStaysWithinZeroAndOne) {
    for (int i = 0; i < 10000; ++i) {
        const float f = random_::unit_f32();
        ASSERT_GE(f, 0.0f);
        ASSERT_LE(f, 1.0f);
    }
    // The scale factor is exactly 2^-32, so the largest integers round up to exactly 1.0.
    EXPECT_EQ(static_cast<float>(0xFFFFFFFFu) * 2.3283064e-10f, 1.0f);
    // This ties the literal used above to 1/2^32 computed as a float, so the rounding claim rests
    // on that exact factor.
    EXPECT_EQ(2.3283064e-10f, 1.0f / 4294967296.0f);
}

// The 37 characters are 32 hex digits plus five dashes at 8, 13, 18, 23 and 28. That gives groups
// of 8, 4, 4, 4, 4 and 8 digits, and every non-dash position must be 0-9 or A-F.
TEST(Random, ClientIdHasItsFixedShape) {
    std::set<std::string> seen;
    std::set<std::string> third_tails;
    std::set<std::string> fourth_tails;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = random_::client_uid();
        ASSERT_EQ(id.size(), 37u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23 || k == 28) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
            }
        }
        // substr(16, 2) holds the last two digits of the third group and substr(21, 2) the last
        // two of the fourth. Across 2000 ids these must cover exactly the allowed sets below, no
        // more and no fewer.
        third_tails.insert(id.substr(16, 2));
        fourth_tails.insert(id.substr(21, 2));
        seen.insert(id);
    }
    // All 2000 ids must differ.
    EXPECT_EQ(seen.size(), 2000u);
    const std::set<std::string> allowed_third = {"40", "50", "60", "70", "C0", "D0", "E0", "F0"};
    const std::set<std::string> allowed_fourth = {"80", "C0"};
    EXPECT_EQ(third_tails, allowed_third);  // 2000 draws reach all eight with overwhelming probability
    EXPECT_EQ(fourth_tails, allowed_fourth);
}

// Eight threads race to make the first call, and each must get the same string. A later call from
// this thread must return it too, while client_uid still makes a fresh, different id.
TEST(Random, ProcessClientIdIsMadeOnce) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids) threads.emplace_back([&id] { id = random_::process_client_uid(); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(random_::process_client_uid(), ids[0]);
    EXPECT_NE(random_::client_uid(), ids[0]);
}

}  // namespace
