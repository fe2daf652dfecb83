#include "surface.h"

#include <SDL_image.h>

#include "error.h"

SurfacePtr loadImage(const std::string& path) {
    SurfacePtr surface(IMG_Load(path.c_str()));
    if (!surface) {
        fail(path, std::string("cannot load image: ") + IMG_GetError());
    }
    if (surface->w < 1 || surface->h < 1) {
        fail(path, "cannot load image: it has no pixels (" + std::to_string(surface->w) + " x " +
                       std::to_string(surface->h) + ")");
    }
    return surface;
}

SurfaceLock::SurfaceLock(SDL_Surface* surface) : surface_(surface) {
    if (SDL_LockSurface(surface) != 0) {
        fail("cannot lock a surface", SDL_GetError());
    }
}
