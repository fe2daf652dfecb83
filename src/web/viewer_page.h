// The viewer page of the zoom pyramid: one HTML file that shows the map in a browser from the
// file alone, with Leaflet inline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "draw/render_map.h"
#include "grid/map_geometry.h"

// A tile number the map uses, for the page's legend and its pointer readout.
struct ViewerTile {
    int32_t number = 0;
    int64_t tiles = 0;         // how many tiles of the map it stands for
    std::string classes[3];    // its class in each layer, as the legend names it
    bool placeholder = false;  // drawn as a placeholder: its image did not load
};

// "map/<mapName>.html".
std::string viewerPagePath(const std::string& mapName);

// The page for the pyramid of pyramidImagePath beside it: titled with the map name; Leaflet's
// simple coordinates over the map's bounds, native zoom up to the pyramid's top level and three
// levels enlarged with crisp pixels; fitted to the whole map when it opens, unless the address
// ends in "#<zoom>/<x>/<y>" (x and y the map pixel at the view's centre), which it keeps up to
// date. Under the pointer: the tile's column and row, its tile number and class names (read
// from the chunk's data file, tile_data.h, loaded when the pointer first reaches the chunk),
// ", not drawn yet" for a placeholder, and the chunk image that holds it. A panel holds
// toggles for tile and chunk grid lines, a form that pans to a column and row and marks that
// tile, and the legend: `tiles`, most used first (ties by number). It
// addresses the images relative to itself, "<last part of the map name>_tiles/<z>/<x>/<y>.<ext>",
// so that a map in a folder of map/ finds its own. The name reaches the page only escaped for
// where it stands (HTML text, script strings, URL path segments).
std::string viewerPageText(const std::string& mapName, const MapGeometry& geometry,
                           ImageFileFormat chunkFormat, const std::vector<ViewerTile>& tiles = {});

// Writes the page at viewerPagePath, leaving an unchanged page untouched. Throws Error
// "<path>: cannot create: <reason>" or "<path>: cannot write: <reason>".
void writeViewerPage(const std::string& mapName, const MapGeometry& geometry,
                     ImageFileFormat chunkFormat, const std::vector<ViewerTile>& tiles = {});

// Text made safe for HTML text and attribute values: & < > " ' as character references.
std::string htmlEscaped(const std::string& text);

// A JavaScript string literal, in double quotes, that is also safe inside a <script> element:
// every ASCII byte but letters, digits, space and _-.,:/ as \u00XX, the line and paragraph
// separators U+2028 and U+2029 as \u2028 and \u2029; other bytes as they are.
std::string scriptString(const std::string& text);

// Text as a relative URL path: every byte but letters, digits and -._~ as %XX.
std::string urlEscaped(const std::string& text);
