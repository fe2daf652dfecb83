#include "web/viewer_page.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The example map's: 64 x 48 tiles of 32 px in chunks of 16 x 16.
MapGeometry exampleGeometry() {
    MapGeometry geometry;
    geometry.mapWidth = 64;
    geometry.mapHeight = 48;
    geometry.tileWidth = 32;
    geometry.tileHeight = 32;
    geometry.chunkWidth = 16;
    geometry.chunkHeight = 16;
    return geometry;
}

TEST(ViewerPage, CarriesLeafletItsLicenceAndTheMapsSizes) {
    const MapGeometry geometry = exampleGeometry();
    std::string page = viewerPageText("is<le", geometry, ImageFileFormat::Bmp);
    EXPECT_EQ(page.compare(0, 15, "<!DOCTYPE html>"), 0);
    EXPECT_NE(page.find("<title>is&lt;le</title>"), std::string::npos);
    EXPECT_NE(page.find(" * Leaflet 1.9.4, a JS library for interactive maps."), std::string::npos);
    EXPECT_NE(page.find("BSD 2-Clause License"), std::string::npos);
    EXPECT_NE(page.find("L.CRS.Simple"), std::string::npos);
    EXPECT_NE(page.find("image-rendering: pixelated"), std::string::npos);
    // 2048 x 1536 pixels: top level 3.
    EXPECT_NE(page.find("width: 2048, height: 1536, top: 3,"), std::string::npos);
    // The URL escapes of the name, with their % escaped in turn inside the script string.
    EXPECT_NE(page.find("tiles: \"is\\u00253Cle_tiles/\","), std::string::npos);
    EXPECT_NE(page.find("extension: \"png\","), std::string::npos);
    EXPECT_NE(page.find("chunkExtension: \"bmp\","), std::string::npos);
    // Nothing from outside: no address of another host, and the scripts end where they should.
    EXPECT_EQ(occurrences(page, "<script"), 2u);
    EXPECT_EQ(occurrences(page, "</script"), 2u);
    EXPECT_EQ(occurrences(page, " src="), 0u);
    EXPECT_EQ(occurrences(page, "<link"), 0u);
}

TEST(ViewerPage, HoldsTheLegendMostUsedFirstEscapedForWhereItStands) {
    std::vector<ViewerTile> tiles(3);
    tiles[0] = {2, 5, {"water", "flat", "dry"}, false};
    tiles[1] = {7, 9, {"<script>", "a\"b'c", "#3"}, true};
    tiles[2] = {1, 5, {"land", "x&y", "snow"}, false};
    std::string page = viewerPageText("isle", exampleGeometry(), ImageFileFormat::Bmp, tiles);
    // Most used first, ties by number; in the script as string literals.
    EXPECT_NE(page.find("  legend: [\n"
                        "    [7, 9, \"\\u003cscript\\u003e\", \"a\\u0022b\\u0027c\", "
                        "\"\\u00233\", 1],\n"
                        "    [1, 5, \"land\", \"x\\u0026y\", \"snow\", 0],\n"
                        "    [2, 5, \"water\", \"flat\", \"dry\", 0]\n  ]\n"),
              std::string::npos)
        << page.substr(page.find("legend: ["), 300);
    // In the panel's table as text.
    const std::string rows =
        "<tr class=\"placeholder\"><td>7</td><td>&lt;script&gt;, a&quot;b&#39;c, #3 (not drawn "
        "yet)</td><td class=\"count\">9</td></tr>\n"
        "<tr><td>1</td><td>land, x&amp;y, snow</td><td class=\"count\">5</td></tr>\n"
        "<tr><td>2</td><td>water, flat, dry</td><td class=\"count\">5</td></tr>\n";
    EXPECT_NE(page.find(rows), std::string::npos);
    // The go-to form's bounds are the map's.
    EXPECT_NE(page.find("id=\"go-column\" min=\"0\" max=\"63\""), std::string::npos);
    EXPECT_NE(page.find("id=\"go-row\" min=\"0\" max=\"47\""), std::string::npos);
    // No script but Leaflet's and the page's own, whatever the names hold.
    EXPECT_EQ(occurrences(page, "<script"), 2u);
    EXPECT_EQ(occurrences(page, "</script"), 2u);
}

TEST(ViewerPage, AddressesItsImagesRelativeToItself) {
    // The page and the pyramid's folder share the folders of the map name: the folder is
    // addressed by the last part of the name alone, escaped as a URL path segment (and its %
    // escaped in turn inside the script string).
    const std::pair<std::string, std::string> addresses[] = {
        {"west/isle", "isle_tiles/"},
        {"west/north/isle", "isle_tiles/"},
        {"we%st/is#le?", "is\\u002523le\\u00253F_tiles/"},
        {"west/../isle", "isle_tiles/"},
        {"west/..", ".._tiles/"},
        {"west/", "_tiles/"},
    };
    for (const auto& address : addresses) {
        std::string text = viewerPageText(address.first, exampleGeometry(), ImageFileFormat::Png);
        EXPECT_NE(text.find("tiles: \"" + address.second + "\","), std::string::npos)
            << address.first;
        EXPECT_NE(text.find("<title>" + htmlEscaped(address.first) + "</title>"), std::string::npos)
            << address.first;
    }
}

}  // namespace
