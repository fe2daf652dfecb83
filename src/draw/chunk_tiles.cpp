#include "draw/chunk_tiles.h"

#include <SDL.h>
#include <algorithm>
#include <cstring>
#include <string>

#include "common/error.h"
#include "image/pixel_access.h"

namespace {

const Uint32 kBlendAlphaMask = 0xFF000000;

bool masksMatchChunk(const SDL_PixelFormat* format) {
    return format->Rmask == 0x00FF0000 && format->Gmask == 0x0000FF00 &&
           format->Bmask == 0x000000FF;
}

// Whether SDL blends the tile onto a chunk surface with its generic per-pixel routine:
// per-pixel alpha, no colour key and no run-length encoding (which take other routines), 2 to
// 4 bytes a pixel, and colour masks unlike the chunk's (with the chunk's masks and 4 bytes
// SDL takes its fast routine).
bool takesGenericBlend(const SDL_Surface* tile) {
    const SDL_PixelFormat* format = tile->format;
    if ((tile->flags & SDL_SRCALPHA) == 0 || format->Amask == 0 ||
        (tile->flags & (SDL_SRCCOLORKEY | SDL_RLEACCELOK | SDL_RLEACCEL)) != 0) {
        return false;
    }
    if (format->BytesPerPixel < 2 || format->BytesPerPixel > 4) {
        return false;
    }
    return !(format->BytesPerPixel == 4 && masksMatchChunk(format));
}

// A component as SDL's blit routines read it from a raw pixel value.
uint32_t component(uint32_t pixel, Uint32 mask, Uint8 shift, Uint8 loss) {
    return ((pixel & mask) >> shift) << loss;
}

// The tile decoded into the blend layout, or nullptr when no such surface can be made.
SurfacePtr decodeForBlend(SDL_Surface* tile) {
    SurfacePtr decoded(SDL_CreateRGBSurface(SDL_SWSURFACE, tile->w, tile->h, 32, 0x00FF0000,
                                            0x0000FF00, 0x000000FF, kBlendAlphaMask));
    if (!decoded) {
        return decoded;
    }
    const SDL_PixelFormat* f = tile->format;
    SurfaceLock tileLock(tile);
    SurfaceLock decodedLock(decoded.get());
    for (int32_t y = 0; y < tile->h; ++y) {
        for (int32_t x = 0; x < tile->w; ++x) {
            uint32_t pixel = getPixel(tile, x, y);
            uint32_t r = component(pixel, f->Rmask, f->Rshift, f->Rloss);
            uint32_t g = component(pixel, f->Gmask, f->Gshift, f->Gloss);
            uint32_t b = component(pixel, f->Bmask, f->Bshift, f->Bloss);
            uint32_t a = component(pixel, f->Amask, f->Ashift, f->Aloss);
            putPixel(decoded.get(), x, y, (a << 24) | (r << 16) | (g << 8) | b);
        }
    }
    return decoded;
}

// A surface that SDL blits exactly as it blits `tile`, over the tile's own pixels: same format,
// palette, colour key and alpha, with a blit mapping of its own.
SurfacePtr sharingSurface(SDL_Surface* tile) {
    const SDL_PixelFormat* f = tile->format;
    SurfacePtr view(SDL_CreateRGBSurfaceFrom(tile->pixels, tile->w, tile->h, f->BitsPerPixel,
                                             tile->pitch, f->Rmask, f->Gmask, f->Bmask, f->Amask));
    if (!view) {
        failPlain("cannot describe a tile of " + std::to_string(tile->w) + " x " +
                      std::to_string(tile->h) + " pixels",
                  SDL_GetError());
    }
    SDL_Palette* palette = view->format->palette;
    if (f->palette != nullptr && palette != nullptr) {
        // A surface of this depth holds a palette of as many colours as its pixels can name.
        int colours = std::min(f->palette->ncolors, palette->ncolors);
        std::memcpy(palette->colors, f->palette->colors, sizeof(SDL_Color) * size_t(colours));
        palette->ncolors = colours;
    }
    SDL_SetColorKey(view.get(), tile->flags & (SDL_SRCCOLORKEY | SDL_RLEACCELOK), f->colorkey);
    SDL_SetAlpha(view.get(), tile->flags & (SDL_SRCALPHA | SDL_RLEACCELOK), f->alpha);
    return view;
}

bool isOpaque(const SDL_Surface* tile) {
    return (tile->flags & (SDL_SRCALPHA | SDL_SRCCOLORKEY | SDL_RLEACCELOK | SDL_RLEACCEL)) == 0;
}

// An opaque tile converted to the chunk layout, which SDL then copies row by row; nullptr when
// the chunk layout cannot hold it (wider than SDL's 32-bit surfaces).
SurfacePtr convertOpaque(SDL_Surface* tile) {
    SurfacePtr layout(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0));
    if (!layout) {
        return nullptr;
    }
    return SurfacePtr(SDL_ConvertSurface(tile, layout->format, SDL_SWSURFACE));
}

// Blits `tile` onto `chunk` through a clip rectangle of one pixel, which is put back as it
// was: SDL maps a source to its destination on the first blit between them, and the mapping
// is all that this blit is for.
void mapOnto(SDL_Surface* tile, SDL_Surface* chunk) {
    SDL_Rect clip = chunk->clip_rect;
    SDL_Rect corner = {0, 0, 1, 1};
    SDL_SetClipRect(chunk, &corner);
    Uint32 kept = *static_cast<const Uint32*>(chunk->pixels);
    SDL_UpperBlit(tile, nullptr, chunk, nullptr);
    *static_cast<Uint32*>(chunk->pixels) = kept;
    SDL_SetClipRect(chunk, &clip);
}

}  // namespace

SharedTiles makeSharedTiles(const std::vector<SDL_Surface*>& tiles) {
    SharedTiles shared;
    shared.blend.resize(tiles.size());
    shared.opaque.resize(tiles.size());
    for (size_t n = 0; n < tiles.size(); ++n) {
        SDL_Surface* tile = tiles[n];
        if (tile == nullptr) {
            continue;
        }
        // A tile too wide for a 32-bit surface stays with SDL's blit of the tile as loaded.
        if (takesGenericBlend(tile)) {
            shared.blend[n] = decodeForBlend(tile);
        } else if (isOpaque(tile) && !isChunkLayout(tile->format)) {
            shared.opaque[n] = convertOpaque(tile);
        }
    }
    return shared;
}

ChunkTiles makeChunkTiles(const std::vector<SDL_Surface*>& tiles, const SharedTiles& shared,
                          SDL_Surface* chunk) {
    ChunkTiles chunkTiles;
    chunkTiles.tiles.resize(tiles.size());
    bool chunkLayout = isChunkLayout(chunk->format);
    for (size_t n = 0; n < tiles.size(); ++n) {
        SDL_Surface* tile = tiles[n];
        DrawTile& drawn = chunkTiles.tiles[n];
        if (tile == nullptr) {
            continue;
        }
        if (chunkLayout && n < shared.blend.size() && shared.blend[n]) {
            drawn.surface = shared.blend[n].get();
            drawn.blend = true;
            continue;
        }
        SDL_Surface* pixels = tile;
        if (chunkLayout && n < shared.opaque.size() && shared.opaque[n]) {
            pixels = shared.opaque[n].get();
        }
        SurfacePtr own = sharingSurface(pixels);
        drawn.surface = own.get();
        drawn.opaque = isOpaque(own.get());
        mapOnto(own.get(), chunk);
        chunkTiles.own.push_back(std::move(own));
    }
    return chunkTiles;
}

uint64_t sharedTileBytes(const std::vector<SDL_Surface*>& tiles) {
    uint64_t bytes = 0;
    for (SDL_Surface* tile : tiles) {
        if (tile != nullptr &&
            (takesGenericBlend(tile) || (isOpaque(tile) && !isChunkLayout(tile->format)))) {
            bytes += uint64_t(tile->w) * uint64_t(tile->h) * 4;
        }
    }
    return bytes;
}

uint64_t drawerTileBytes(const std::vector<SDL_Surface*>& tiles) {
    // A surface, its format and palette, and SDL's mapping: well under 4 KiB; a colour-keyed
    // tile that SDL encodes in runs keeps them for each surface, at most about its pixels.
    uint64_t bytes = 0;
    for (SDL_Surface* tile : tiles) {
        if (tile != nullptr) {
            bytes += 4096;
            if ((tile->flags & SDL_RLEACCELOK) != 0) {
                bytes += uint64_t(tile->w) * uint64_t(tile->h) * 4;
            }
        }
    }
    return bytes;
}

void drawTile(const DrawTile& tile, SDL_Surface* chunk, int16_t x, int16_t y) {
    if (tile.blend) {
        blendTile(tile.surface, chunk, x, y);
    } else {
        SDL_Rect position = {};
        position.x = x;
        position.y = y;
        SDL_UpperBlit(tile.surface, nullptr, chunk, &position);
    }
}

void blendTile(const SDL_Surface* tile, SDL_Surface* chunk, int16_t x, int16_t y,
               const PixelRowRoutines& routines) {
    // Clipped as SDL's blit clips a whole source against the clip rectangle.
    int32_t sourceX = 0, sourceY = 0, width = tile->w, height = tile->h;
    int32_t targetX = x, targetY = y;
    const SDL_Rect& clip = chunk->clip_rect;
    int32_t cut = clip.x - targetX;
    if (cut > 0) {
        width -= cut;
        targetX += cut;
        sourceX += cut;
    }
    cut = targetX + width - clip.x - clip.w;
    if (cut > 0) {
        width -= cut;
    }
    cut = clip.y - targetY;
    if (cut > 0) {
        height -= cut;
        targetY += cut;
        sourceY += cut;
    }
    cut = targetY + height - clip.y - clip.h;
    if (cut > 0) {
        height -= cut;
    }
    if (width <= 0 || height <= 0) {
        return;
    }
    const uint32_t* source =
        reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(tile->pixels) +
                                          static_cast<ptrdiff_t>(sourceY) * tile->pitch) +
        sourceX;
    uint32_t* target = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(chunk->pixels) +
                                                   static_cast<ptrdiff_t>(targetY) * chunk->pitch) +
                       targetX;
    routines.blendRows(source, tile->pitch, target, chunk->pitch, width, height);
}
