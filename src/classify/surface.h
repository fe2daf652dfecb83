// Owning handles and loading for SDL surfaces.
#pragma once

#include <SDL.h>

#include <memory>
#include <string>

struct SurfaceFreer {
    void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFreer>;

// Loads an image file in any format the image loader reads; nullptr on failure, with the
// reason in SDL_GetError(). What the format libraries would print themselves is kept quiet.
SDL_Surface* loadImageQuietly(const std::string& path);

// Loads an image file in any format the image loader reads.
// Throws Error "<path>: cannot load image: <loader's reason>", also for an image without pixels.
SurfacePtr loadImage(const std::string& path);

// Locks a surface for the length of a scope. Throws Error when SDL cannot lock it.
class SurfaceLock {
  public:
    explicit SurfaceLock(SDL_Surface* surface);
    ~SurfaceLock() { SDL_UnlockSurface(surface_); }
    SurfaceLock(const SurfaceLock&) = delete;
    SurfaceLock& operator=(const SurfaceLock&) = delete;

  private:
    SDL_Surface* surface_;
};
