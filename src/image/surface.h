// Owning handles and loading for SDL surfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct SDL_PixelFormat;
struct SDL_Surface;

struct SurfaceFreer {
    void operator()(SDL_Surface* surface) const;
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFreer>;

// Loads a regular file in any format the image loader reads, the file's extension telling
// formats without a signature apart (TGA). Returns nullptr on failure, with `failure` set to
// "cannot open: <reason>", "not a regular file (a FIFO)" (see openRegularFile) or "cannot load
// image: <loader's reason>". What the format libraries would print themselves is kept quiet.
// Should the loader crash on the file, the run ends with status 1 and the line "<program>:
// <path>: the image loader crashed on this file".
SDL_Surface* loadImageQuietly(const std::string& path, std::string& failure);

// Loads an image file as loadImageQuietly does.
// Throws Error "<path>: <failure>", also for an image without pixels ("cannot load image: it
// has no pixels"); for an image whose header declares a size SDL 1.2 cannot hold, the failure
// says so ("cannot load image: 20000 pixels wide, more than the 16383 that SDL 1.2 holds"),
// followed by `advice` when given ("; save it as PNG").
SurfacePtr loadImage(const std::string& path, const std::string& advice = std::string());

// The layout of the chunk and overview surfaces: 32 bits, red 0xFF0000, green 0xFF00, blue
// 0xFF, no alpha, as SDL's default 32-bit layout gives.
bool isChunkLayout(const SDL_PixelFormat* format);

// Creates a chunk or overview surface: 32 bits in SDL's default RGB layout, so that raw
// pixel values copy between the two exactly, every pixel 0 (black). Throws Error
// "cannot create the <what> of <width> x <height> pixels: <SDL's reason>".
SurfacePtr createRenderSurface(int32_t width, int32_t height, const std::string& what);

// Locks a surface for the length of a scope. Throws Error when SDL cannot lock it.
class SurfaceLock {
  public:
    explicit SurfaceLock(SDL_Surface* surface);
    ~SurfaceLock();
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;

  private:
    SDL_Surface* surface_;
};
