#include "classify/surface.h"

#include <SDL_image.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/error.h"

SDL_Surface* loadImageQuietly(const std::string& path) {
    // The PNG library prints its errors and warnings to stderr on its own; the loader's
    // error string says what matters, so stderr points at /dev/null while it runs.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) {
        dup2(null, STDERR_FILENO);
    }
    SDL_Surface* surface = IMG_Load(path.c_str());
    if (saved >= 0 && null >= 0) {
        dup2(saved, STDERR_FILENO);
    }
    if (null >= 0) {
        close(null);
    }
    if (saved >= 0) {
        close(saved);
    }
    return surface;
}

SurfacePtr loadImage(const std::string& path) {
    SurfacePtr surface(loadImageQuietly(path));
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
