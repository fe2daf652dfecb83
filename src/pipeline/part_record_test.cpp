/*
 * Tests the provenance text of parts and merges, the comparison of two provenances and the
 * sentence in which a merge refuses. Small helpers build number lists and option sets or run
 * written text through the readers from memory. The cases then go one of two ways: text written,
 * read back and compared field by field, or differences noted part by part in a StaleParts and
 * turned into a message. The expected messages are spelled out whole, so a change of wording or of
 * option order shows up here.
 */
#include "pipeline/part_record.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Numbers from `first` up to but not including `end`, added in the ascending order a FirstTen
// expects; numbers(3, 4) holds just 3.
FirstTen numbers(int32_t first, int32_t end) {
    FirstTen list;
    for (int32_t n = first; n < end; ++n) {
        addNumber(list, n);
    }
    return list;
}

TEST(PartRecord, ListsNameTheFirstTenThenHowManyMore) {
    EXPECT_EQ(listOf(numbers(3, 4)), "3");
    EXPECT_EQ(listOf(numbers(0, 2)), "0 and 1");
    EXPECT_EQ(listOf(numbers(0, 3)), "0, 1 and 2");
    EXPECT_EQ(listOf(numbers(0, 10)), "0, 1, 2, 3, 4, 5, 6, 7, 8 and 9");
    EXPECT_EQ(listOf(numbers(0, 11)), "0, 1, 2, 3, 4, 5, 6, 7, 8, 9 and 1 more");
    // The count goes on after the ten kept numbers: 65536 - 10 leaves 65526 more, while the vector
    // stays at ten.
    FirstTen many = numbers(0, 65536);
    EXPECT_EQ(listOf(many), "0, 1, 2, 3, 4, 5, 6, 7, 8, 9 and 65526 more");
    EXPECT_EQ(many.numbers.size(), 10u);
}

// The other fields keep their defaults, and the commands expected below leave out what is at its
// default, such as --format for bmp.
Provenance options(const std::string& format, bool web) {
    Provenance provenance;
    provenance.format = format;
    provenance.web = web;
    return provenance;
}

TEST(PartRecord, AStaleReasonNamesWhatDiffersAndTheCommandThatMendsIt) {
    const Provenance merge = options("png", true);
    {
        // Every part sound but built without --web: the shards again, or the merge as built.
        StaleParts stale;
        Differences differences;
        differences.options = {"without --web"};
        for (int32_t index = 0; index < 3; ++index) {
            // The last argument is what the part was made with, not what the merge wants: the
            // second command is built from it and so lacks --web.
            noteDifferences(stale, index, differences, options("png", false));
        }
        // --tmx belongs to the merge alone, so it appears in the second command and not in the one
        // for the shards.
        EXPECT_EQ(staleReason(stale, merge, true, 3),
                  "parts 0, 1 and 2 built without --web; run those shards again (mapbuild "
                  "--format=png --web --shard=I/3), or merge as they were built (mapbuild "
                  "--format=png --tmx --merge=3)");
    }
    {
        // A part named twice is one shard to run again; a missing one leaves the shards only.
        StaleParts stale;
        notePart(stale, &StaleParts::missing, 0);
        Differences differences;
        differences.changed = {"layer l1.png"};
        // Given out of order and noted for two parts, yet the message says "4 and 12" once, since
        // the tiles are gathered in a set.
        differences.tiles = {12, 4};
        noteDifferences(stale, 1, differences, merge);
        noteDifferences(stale, 2, differences, merge);
        EXPECT_EQ(staleReason(stale, merge, false, 4),
                  "missing part 0 of 4; layer l1.png changed since parts 1 and 2; tiles 4 and 12 "
                  "changed since parts 1 and 2; run those shards again (mapbuild --format=png "
                  "--web --shard=I/4)");
        // Parts 1 and 2 each stand under both the changed layer and the changed tiles, but count
        // once: 0, 1 and 2 make three.
        EXPECT_EQ(stale.named.count, 3);
    }
    {
        StaleParts stale;
        notePart(stale, &StaleParts::damaged, 5);
        EXPECT_EQ(staleReason(stale, options("bmp", false), false, 7),
                  "part 5 damaged; run that shard again (mapbuild --shard=5/7)");
    }
}

// Reads provenanceText back as a part's reader does.
bool readBack(const std::string& text, Provenance& read) {
    // fmemopen takes a pointer to non-const, hence the cast; mode "r" only reads the text, which
    // must outlive the stream.
    std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (stream == nullptr) {
        return false;
    }
    Digest digest = newDigest();
    const bool ok = readProvenance(stream, digest, read);
    std::fclose(stream);
    return ok;
}

TEST(PartRecord, SeamlessIsALineOfItsOwnOnlyInThePartsBuiltWithIt) {
    Provenance without = options("png", true);
    without.files.push_back(InputRecord{"map", "configMap.txt", std::string(32, 'a')});
    Provenance with = without;
    with.seamless = true;
    const std::string withoutText = provenanceText(without);
    EXPECT_EQ(withoutText.find("seamless"), std::string::npos);
    // The newlines around the words pin whole lines and their order: seamless stands after web and
    // before the first file.
    EXPECT_NE(provenanceText(with).find("\nweb yes\nseamless yes\nfile map "), std::string::npos);
    for (const Provenance& written : {without, with}) {
        Provenance read;
        // Starts as the opposite of what was written, so the check below passes only if the reader
        // sets the field, even when the text has no seamless line.
        read.seamless = !written.seamless;
        // Only the first input is written: the reader wants them all, so this one stops there.
        Provenance all = written;
        // Starts at 1 because the first role, the map, is already among the files.
        for (size_t i = 1; i < inputRoles().size(); ++i) {
            all.files.push_back(InputRecord{inputRoles()[i], "f", std::string(32, 'b')});
        }
        ASSERT_TRUE(readBack(provenanceText(all), read));
        EXPECT_EQ(read.seamless, written.seamless);
        EXPECT_EQ(read.files.size(), inputRoles().size());
    }
    Provenance read;
    EXPECT_FALSE(
        readBack("format bmp\noverview nearest\ncompression fast\nweb no\nseamless no\n", read));
    TileDigests digests;
    // The wording tells how the older side was made, so swapping the two arguments turns "with"
    // into "without". No tiles are passed, which leaves only the provenances to compare.
    EXPECT_EQ(differencesOf(with, {}, without, digests).options,
              std::vector<std::string>{"with --seamless"});
    EXPECT_EQ(differencesOf(without, {}, with, digests).options,
              std::vector<std::string>{"without --seamless"});
    StaleParts stale;
    Differences differences;
    differences.options = {"with --seamless"};
    noteDifferences(stale, 0, differences, with);
    EXPECT_EQ(staleReason(stale, without, false, 1),
              "part 0 built with --seamless; run that shard again (mapbuild --format=png --web "
              "--shard=0/1), or merge as they were built (mapbuild --format=png --seamless --web "
              "--merge=1)");
}

// Reads back what `text` holds, as a part file's lines, with readProvenance then readTiles.
bool readBack(const std::string& text, Provenance& provenance, std::vector<PartTile>& tiles) {
    MemoryStream in(text);
    Digest digest = newDigest();
    // Both readers share one stream and one digest, so the tiles are read from where the
    // provenance ended; if that fails, they are not read at all.
    return readProvenance(in.stream, digest, provenance) && readTiles(in.stream, digest, tiles);
}

TEST(PartRecord, VariantsAreWrittenOnlyWithTheOptionAndReadBack) {
    Provenance made = options("png", true);
    for (const std::string& role : inputRoles()) {
        made.files.push_back(InputRecord{role, role + ".txt", std::string(32, 'a')});
    }
    // Without --variants, the lines of a part of a build without them.
    const std::string plain = provenanceText(made);
    EXPECT_EQ(plain.find("variants"), std::string::npos);
    made.variants = true;
    const std::string with = provenanceText(made);
    // Neither seamless nor transitions is set here, so the variants line follows web directly.
    EXPECT_NE(with.find("web yes\nvariants yes\nfile map "), std::string::npos) << with;
    std::vector<PartTile> tiles(3);
    // The variant is the fourth field but is written beside the number: {3, 8, 16, 1} becomes "3_1
    // 8 16", and variant 0 is written as a bare 3.
    tiles[0] = {3, 8, 8, 0, std::string(32, 'b')};
    tiles[1] = {3, 8, 16, 1, std::string(32, 'c')};
    tiles[2] = {3, 8, 8, 12, std::string(32, 'd')};
    const std::string tileLines = tilesText(tiles);
    EXPECT_EQ(tileLines, "tiles 3\n3 8 8 " + std::string(32, 'b') + "\n3_1 8 16 " +
                             std::string(32, 'c') + "\n3_12 8 8 " + std::string(32, 'd') + "\n");
    Provenance read;
    std::vector<PartTile> readTilesBack;
    ASSERT_TRUE(readBack(with + tileLines, read, readTilesBack));
    EXPECT_TRUE(read.variants);
    ASSERT_EQ(readTilesBack.size(), 3u);
    EXPECT_EQ(readTilesBack[2].number, 3);
    EXPECT_EQ(readTilesBack[2].variant, 12);
    EXPECT_EQ(readTilesBack[1].height, 16);
    // `read` still holds variants as true from the reading before, so the check after this also
    // shows that a text without the line resets it.
    ASSERT_TRUE(readBack(plain + tilesText({tiles[0]}), read, readTilesBack));
    EXPECT_FALSE(read.variants);
    // Variant numbers as no build writes them are no part's.
    for (const char* bad : {"3_0", "3_", "3_x", "3_-1"}) {
        const std::string line =
            std::string("tiles 1\n") + bad + " 8 8 " + std::string(32, 'b') + "\n";
        // The provenance lines are those accepted above, which leaves the tile's number as the
        // reason for refusal. Variant 0 must be written without a suffix, so "3_0" is refused too.
        EXPECT_FALSE(readBack(with + line, read, readTilesBack)) << bad;
    }
    // A merge without the option finds the parts made with it, and says how they were.
    TileDigests digests;
    Provenance now = made;
    now.variants = false;
    EXPECT_EQ(differencesOf(made, {}, now, digests).options,
              std::vector<std::string>{"with --variants"});
}

}  // namespace
