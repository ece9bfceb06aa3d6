// The engine's loop with operations that stop at a character without a
// target form, on a hand-made state of the statically linked engine: UTF-8
// to BIG5-HKSCS with the one-pair reverse table, where nothing from U+0080
// up has a code. The stop applies only to characters of the call itself; a
// letter that waited from an earlier call was taken by it and can no longer
// stop anything, so non-identical handling writes its replacement.
#define ICV_SOURCE_FILE "tests/reverse/loop_hook_test"
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "generic_iconv/conversion_loop.h"
#include "hkiconv/icv_module.h"
#include "support/test_support.h"

namespace {

struct StoppingOps : hkiconv::DescriptorLoopOps {
    static constexpr bool kNonIdenticalStops = true;
};

struct LoopRun {
    std::string output;
    unsigned consumed = 0;
    unsigned result = 0;
    int error = 0;
    bool operator==(const LoopRun &) const = default;
};

class HandMade {
public:
    explicit HandMade(int behavior, bool compose = false) {
        st_.from_enc = &utf8_desc;
        st_.to_enc = &big5hk2008_desc;
        EXPECT_EQ(_generic_iconv_open(&st_), 1);
        st_.behavior = behavior;
        if (compose) {
            st_.comp_mode = 0;
            st_.comp_tab = unicode_comp_hk_tab;
            st_.comp_tab_len = 4;
        }
    }
    ~HandMade() { _generic_iconv_close(&st_); }
    HandMade(const HandMade &) = delete;
    HandMade &operator=(const HandMade &) = delete;

    template <class Ops>
    LoopRun call(const std::string &in) {
        std::vector<unsigned char> out(256);
        const auto *ip = reinterpret_cast<const unsigned char *>(in.data());
        unsigned left = static_cast<unsigned>(in.size());
        unsigned char *op = out.data();
        unsigned room = static_cast<unsigned>(out.size());
        errno = 0;
        LoopRun r;
        r.result = hkiconv::run_conversion_loop<Ops>(&st_, &ip, &left, &op, &room);
        r.error = r.result == ICV_ERROR ? errno : 0;
        r.consumed = static_cast<unsigned>(in.size()) - left;
        r.output.assign(reinterpret_cast<const char *>(out.data()),
                        static_cast<std::size_t>(op - out.data()));
        return r;
    }

private:
    conv_state st_{};
};

const std::string kText = "ab" + hktest::utf8(0xE9) + "c";

TEST(LoopStopHook, StopsInFrontOfTheCharacterWhenNoBitHandlesIt) {
    HandMade h(0);
    EXPECT_EQ(h.call<StoppingOps>(kText), (LoopRun{"ab", 2, ICV_ERROR, EILSEQ}));
    // the engine's own operations write the replacement instead
    HandMade g(0);
    EXPECT_EQ(g.call<hkiconv::DescriptorLoopOps>(kText), (LoopRun{"ab?c", 5, 2, 0}));
}

TEST(LoopStopHook, EveryHandlingBitStillDecides) {
    HandMade drop(BEHAV_NONID_DROP);
    EXPECT_EQ(drop.call<StoppingOps>(kText), (LoopRun{"abc", 5, 2, 0}));
    HandMade hex(BEHAV_NONID_HEX);
    EXPECT_EQ(hex.call<StoppingOps>(kText), (LoopRun{"abNI--C3NI--A9c", 5, 2, 0}));
    // no plug-in loaded: the replacement stands, as asked for
    HandMade translit(BEHAV_NONID_TRANSLIT);
    EXPECT_EQ(translit.call<StoppingOps>(kText), (LoopRun{"ab?c", 5, 2, 0}));
    // bits for illegal input do not decide for such characters
    HandMade illegal(BEHAV_ILLEGAL_DROP | BEHAV_ILLEGAL_SUBSTITUTE | BEHAV_ILLEGAL_HEX);
    EXPECT_EQ(illegal.call<StoppingOps>(kText), (LoopRun{"ab", 2, ICV_ERROR, EILSEQ}));
}

TEST(LoopStopHook, ALetterTakenByAnEarlierCallIsNotStoppedAt) {
    HandMade h(0, true);
    const std::string letter = hktest::utf8(0xCA);
    // In one call the lone letter stops the call in front of it ...
    HandMade whole(0, true);
    EXPECT_EQ(whole.call<StoppingOps>(letter + "x"), (LoopRun{"", 0, ICV_ERROR, EILSEQ}));
    // ... but once it waited, its bytes were taken: it is replaced.
    EXPECT_EQ(h.call<StoppingOps>(letter), (LoopRun{"", 2, 0, 0}));
    EXPECT_EQ(h.call<StoppingOps>("x"), (LoopRun{"?x", 1, 2, 0}));  // counted where written
}

}  // namespace
