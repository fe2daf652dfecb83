// The viewer page of the zoom pyramid: one HTML file that shows the map in a browser from the
// file alone, with Leaflet inline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/text_escape.h"
#include "grid/map_geometry.h"
#include "names/output_names.h"

// A tile number the map uses, for the page's legend and its pointer readout.
struct ViewerTile {
    int32_t number = 0;
    int64_t tiles = 0;         // how many tiles of the map it stands for
    std::string classes[3];    // its class in each layer, as the legend names it
    bool placeholder = false;  // drawn as a placeholder: its image did not load
};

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
