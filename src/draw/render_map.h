// The map renderer: draws and saves the chunk images and the overview image. Call it from one
// thread; renderMap runs drawers on threads of its own. The tile set it draws from is
// draw/tile_set.h, what it takes of memory draw/render_memory.h, the names of its images
// names/output_names.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "draw/render_progress.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/surface.h"
#include "image/tile_set.h"
#include "names/output_names.h"

// How chunks are reduced into the overview: one sample per pixel, or the mean of its area.
enum class OverviewFilter { Nearest, Average };

struct RenderProgress;

// The filter an --overview name stands for: "average" for Average, anything else Nearest.
OverviewFilter overviewFilter(const std::string& name);

struct RenderSettings {
    // At most this many drawers, 0: one per processor this process may use; the allocator
    // keeps one arena per drawer at most.
    int32_t jobs = 0;
    ImageFileFormat format = ImageFileFormat::Bmp;      // of the chunk images and the overview
    OverviewFilter overview = OverviewFilter::Nearest;  // how chunks are reduced into it
    RenderProgress* progress = nullptr;                 // counted into when set
    bool overviewImage = true;  // false: the overview is only drawn, for the caller to take
    // When set, the caller's own work beside the render may ask it to end: once this becomes
    // true the drawers stop at their next chunk, as after a drawer's failure, and the render
    // throws.
    const std::atomic<bool>* stop = nullptr;
    // When set, called once every chunk image is in, before the overview is written: for the
    // caller's work beside the render that must succeed before the overview, written last,
    // names a finished map. False ends the render as `stop` does.
    std::function<bool()> beforeOverview;
    // When set, by chunk number in the chunk loop's order: 0 leaves
    // the chunk alone (its image and its overview cell stay as they are), 1 draws it into the
    // overview only, 2 draws it into the overview and saves its image; the overview is then
    // saved whole after the last chunk.
    const std::vector<uint8_t>* chunkModes = nullptr;
    // With chunkModes, for renderMap: the overview image in place, read back, laid onto the
    // overview surface first for the cells of the chunks left alone; without it, or of another
    // size, those chunks are drawn into the overview instead (mode 1).
    const struct DecodedImage* overviewInPlace = nullptr;
    // When set, called by renderMap once it reads overviewInPlace no more, before any chunk is
    // drawn: the caller may free it then, rather than hold it beside the drawers.
    std::function<void()> overviewInPlaceDone;
    // For a render in bands (renderChunkRows): the grid bytes of its largest band, by which it
    // settles how many bands it holds under way (renderBandCopies); 0: those of the first band.
    uint64_t largestBandBytes = 0;
};

// Renders the map from the grid, which holds for each tile its tile's position in the tile
// set: draws the chunks, each on a cleared chunk surface; saves each as chunkImagePath,
// reduces each into its cell of the overview, and saves the overview last. Chunks are drawn
// by one drawer per processor (at most settings.jobs, and one per chunk), each on its own
// chunk surface (all reading one copy of the tiles), so that chunk images appear in any order;
// their bytes are those of one drawer taking the chunks column of chunks by column of chunks
// from the left, each from the top. A chunk whose cells its tiles cover whatever lay under
// them, or the first chunk a drawer draws, is drawn without clearing. For PNG the drawers take
// the chunks row of chunks by row of chunks and encode the overview band by band as the rows of
// chunks complete; for BMP, with more than one drawer, they take them row of chunks by row of
// chunks from the bottom and write the overview's rows, bottom first, as the rows of chunks
// complete (its file is created before the first chunk and named last); for WebP the drawer
// whose chunk completes the overview encodes it while the others save the last chunks, drawn
// a second time for them (its file is written last). The sizes are those the
// configuration checks allow. Throws Error for a surface that cannot be created and an image that
// cannot be written (the first failure of any drawer; the others stop at their next chunk), and
// Error "drawing the chunks: stopped" once settings.stop is true or settings.beforeOverview
// returns false; images written until then
// stay, the overview is not written, and no temporary file is left. The grid is
// geometry.mapWidth × geometry.mapHeight.
void renderMap(const IntGrid& grid, const MapGeometry& geometry, const std::string& mapName,
               const TileSet& tileSet, const RenderSettings& settings);

// A render taken band by band of chunk rows: the overview, the shared tiles and the drawers
// live from startRender until the render is dropped.
struct MapRender;
struct MapRenderDeleter {
    void operator()(MapRender* render) const;
};
using MapRenderPtr = std::unique_ptr<MapRender, MapRenderDeleter>;

// Makes the overview surface and the drawers, as renderMap does before its first chunk. The
// geometry and the tile set must outlive the render. Throws Error for a surface that cannot
// be created.
MapRenderPtr startRender(const MapGeometry& geometry, const std::string& mapName,
                         const TileSet& tileSet, const RenderSettings& settings);

// The bands that a render given bands of `bandBytes` of tile numbers draws at once, each from
// a copy of its grid: as many as 8 MiB hold, 2 to 16.
int32_t renderBandCopies(uint64_t bandBytes);

// Draws, saves and reduces into the overview the chunks of chunk rows firstChunkRow to
// endChunkRow − 1, as renderMap draws them; row 0 of the grid (geometry.mapWidth wide) is tile
// row firstChunkRow × chunkHeight, and it holds every tile row of those chunks, renumbered
// for the tile set. The band that completes the map is drawn before it returns; another one
// is drawn from a copy of the grid that the render keeps, while the caller prepares the next
// band, and it returns at once, or once the band given renderBandCopies − 1 calls before is
// drawn. Throws as renderMap, a failure of chunks still drawn at a later call or at
// awaitChunkRows, once no drawer is left drawing.
void renderChunkRows(MapRender& render, const IntGrid& grid, int32_t firstChunkRow,
                     int32_t endChunkRow);

// Waits until every chunk given to renderChunkRows is drawn. Throws as renderChunkRows.
void awaitChunkRows(MapRender& render);

// The overview surface, locked, holding the cells of the chunks drawn so far (after
// awaitChunkRows, of every chunk given).
SDL_Surface* renderOverview(const MapRender& render);

// An image read back: PNG and WebP decoded into the render surfaces' pixel layout, row by row
// from the top; BMP as its file's bytes, whose rows layOverviewImage converts on every
// processor.
struct DecodedImage {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> bmp;
    int64_t bmpOffset = 0, bmpStride = 0;  // where its rows start, bottom first, and their length
};

// Reads the image at `path` as a render saves it in `format`: a BMP file of 24 bits, a PNG or a
// lossless WebP file. False when it does not open or read as such. Any thread may read at once.
bool readRenderedImage(const std::string& path, ImageFileFormat format, DecodedImage& image);

// Lays `image` onto the render's overview surface, for the cells of chunks it does not draw
// again: false, the surface left as it was, when it is not of the overview's size.
bool layOverviewImage(MapRender& render, const DecodedImage& image);

// Waits for the chunks under way, then saves the overview as renderMap saves it. Throws as
// awaitChunkRows, and Error for an image that cannot be written.
void finishRender(MapRender& render);

// Saves an overview surface made elsewhere (unlocked) as the overview image of the map, the
// same bytes as renderMap's, counted into `progress` when given. Throws Error for an image
// that cannot be written.
void saveOverviewImage(SDL_Surface* overview, const MapGeometry& geometry,
                       const std::string& mapName, ImageFileFormat format,
                       RenderProgress* progress = nullptr);
