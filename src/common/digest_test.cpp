/*
 * Checks SHA-256 digests of inputs from empty to a million bytes against expected values, each fed
 * both whole and in pieces.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

#include <string>

TEST(Digest, KnownDigests) {
    struct Case {
        std::string input;
        const char* expected;
    };
    // The 56-byte input leaves no room for the length after its 0x80 byte, so its padding runs
    // into a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        Digest whole = newDigest();
        feedDigest(whole, c.input);
        EXPECT_EQ(finishDigest(whole), c.expected) << c.input.size() << " bytes";
        // In uneven pieces: the same digest.
        Digest pieces = newDigest();
        for (size_t at = 0; at < c.input.size();) {
            // Pieces run from 1 to 71 bytes, starting 1, 2, 4, 8, so some cross a block's end.
            size_t take = std::min<size_t>(at % 71 + 1, c.input.size() - at);
            feedDigest(pieces, c.input.data() + at, take);
            at += take;
        }
        EXPECT_EQ(finishDigest(pieces), c.expected);
    }
}
