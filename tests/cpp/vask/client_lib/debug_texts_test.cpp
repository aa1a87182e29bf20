// The room client's debug and TRACE texts that quote what a server or an application chose: quotes and
// backslashes always escaped, control and non-ASCII bytes as each form shows them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vask/client_lib/connection/pool_error.h"
#include "vask/client_lib/downstream.h"
#include "vask/client_lib/persistent_state.h"

namespace {

using vask::client_lib::PersistentState;
using vask::client_lib::PoolError;

TEST(DebugTextsTest, QuotedTextKeepsEverythingButQuotesAndBackslashes) {
    const std::string tricky("a\"b\\c\n\x01\xc3\xa9");
    EXPECT_EQ(PoolError::main_stream(tricky).debug(), std::string("MainStream(\"a\\\"b\\\\c\n\x01\xc3\xa9\")"));
    EXPECT_EQ(PoolError::main_stream(tricky).text(), tricky);
    const PersistentState state{tricky, {}, 0, 0};
    EXPECT_EQ(state.debug(),
              std::string("PersistentState { room_id: \"a\\\"b\\\\c\n\x01\xc3\xa9\", user_data: <0 bytes>, "
                          "position: Position { x: 0.0, y: 0.0 } }"));
}

TEST(DebugTextsTest, FrameByteString) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string shown;
    } cases[] = {
        {{}, "b\"\""},
        {{'a', ' ', '~', '"', '\\'}, "b\"a ~\\\"\\\\\""},
        {{'\t', '\r', '\n', 0}, "b\"\\t\\r\\n\\0\""},
        {{0x01, 0x1f, 0x7f, 0x80, 0xab, 0xff}, "b\"\\x01\\x1f\\x7f\\x80\\xab\\xff\""},
        {{0x93, 0x02, 0xa4, 'J', 'o', 'i', 'n'}, "b\"\\x93\\x02\\xa4Join\""},
    };
    for (const auto& c : cases) EXPECT_EQ(vask::client_lib::downstream::byte_string(c.bytes), c.shown) << c.shown;
}

}  // namespace
