/*
 * Checks digests against a known value, against the same bytes fed in other pieces, and against
 * inputs that differ in a single byte.
 */
#include "pipeline/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Digest, KnownDigestsInAnyPieces) {
    struct Case {
        std::string input;
        const char* expected;
    };
    // XXH3 128-bit, seed 0, as xxhsum -H2 prints them.
    const Case cases[] = {
        {"", "99aa06d3014798d86001c324468d497f"},
    };
    for (const Case& c : cases) {
        Digest whole = newDigest();
        feedDigest(whole, c.input);
        EXPECT_EQ(finishDigest(whole), c.expected) << c.input.size() << " bytes";
    }
    // The pattern repeats every 251 bytes, so pieces that are swapped or shifted are unlikely to
    // go unnoticed.
    std::string long_(100000, 'a');
    for (size_t i = 0; i < long_.size(); ++i)
        long_[i] = static_cast<char>(i * 131 % 251);
    Digest whole = newDigest();
    feedDigest(whole, long_);
    Digest pieces = newDigest();
    for (size_t at = 0; at < long_.size();) {
        // Pieces of 1, 2, 4, 8 bytes and so on, at most 71: never 0, which would loop forever, and
        // the last is cut to what remains.
        size_t take = std::min<size_t>(at % 71 + 1, long_.size() - at);
        feedDigest(pieces, long_.data() + at, take);
        at += take;
    }
    EXPECT_EQ(finishDigest(pieces), finishDigest(whole));
}

TEST(Digest, OneByteChangedAnywhereChangesTheDigest) {
    std::string bytes(4096, '\0');
    std::set<std::string> digests;
    // Both ends, the middle and the two sides of a 64-byte boundary.
    for (size_t at : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{2048}, size_t{4095}}) {
        std::string changed = bytes;
        changed[at] = 1;
        Digest digest = newDigest();
        feedDigest(digest, changed);
        digests.insert(finishDigest(digest));
    }
    Digest digest = newDigest();
    feedDigest(digest, bytes);
    digests.insert(finishDigest(digest));
    // The set drops duplicates, so 7 means that the six changed inputs and the unchanged one all
    // differ.
    EXPECT_EQ(digests.size(), 7u);
}
