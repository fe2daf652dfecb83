#include "image/surface.h"

#include <SDL.h>
#include <SDL_image.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/error.h"
#include "common/input_file.h"
#include "common/termination.h"
#include "config/config_fields.h"
#include "image/image_header.h"

namespace {

// The standard error the program started with, and /dev/null, each opened once for the
// length of the run: a handler may write to the first at any time.
int realStandardError() {
    static const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return fd;
}

int nullDevice() {
    static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// What follows the last dot of the file's name, as the loader's own file loading takes it.
std::string extensionOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    std::string::size_type dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    return path.substr(dot + 1);
}

// Why SDL could not hold the image that `path` declares, from its header: "20000 pixels
// wide, more than the 16383 that SDL 1.2 holds"; empty when it could, or the header says no
// size.
std::string beyondSdl(const std::string& path) {
    std::string why;
    InputFile file(openInputStream(path, why));
    if (!file) {
        return std::string();
    }
    ImageHeader header = readImageHeader(file.get(), path);
    if (!header.sizeKnown) {
        return std::string();
    }
    if (header.width > kSdlMaxWidth) {
        return std::to_string(header.width) + " pixels wide, more than the " +
               std::to_string(kSdlMaxWidth) + " that SDL 1.2 holds";
    }
    if (header.height > kSdlMaxHeight) {
        return std::to_string(header.height) + " pixels high, more than the " +
               std::to_string(kSdlMaxHeight) + " that SDL 1.2 holds";
    }
    return std::string();
}

}  // namespace

SDL_Surface* loadImageQuietly(const std::string& path, std::string& failure) {
    std::FILE* file = openInputStream(path, failure);
    if (file == nullptr) {
        return nullptr;
    }
    SDL_RWops* source = SDL_RWFromFP(file, 1);
    if (source == nullptr) {
        std::fclose(file);
        failure = std::string("cannot load image: ") + SDL_GetError();
        return nullptr;
    }
    std::string type = extensionOf(path);

    // The PNG library prints its errors and warnings to stderr on its own; the loader's
    // error string says what matters, so stderr points at /dev/null while it runs.
    std::fflush(stderr);
    int saved = realStandardError();
    int null = nullDevice();
    bool quiet = saved >= 0 && null >= 0 && dup2(null, STDERR_FILENO) >= 0;
    if (quiet) {
        setErrorDescriptor(saved);
    }
    beginCrashReport(path, "the image loader crashed on this file");
    SDL_Surface* surface = IMG_LoadTyped_RW(source, 1, type.empty() ? nullptr : &type[0]);
    endCrashReport();
    if (quiet) {
        dup2(saved, STDERR_FILENO);
        setErrorDescriptor(-1);
    }
    if (surface == nullptr) {
        failure = std::string("cannot load image: ") + IMG_GetError();
    }
    return surface;
}

SurfacePtr loadImage(const std::string& path, const std::string& advice) {
    std::string failure;
    SurfacePtr surface(loadImageQuietly(path, failure));
    if (!surface) {
        std::string tooLarge = beyondSdl(path);
        fail(path, tooLarge.empty() ? failure : "cannot load image: " + tooLarge + advice);
    }
    if (surface->w < 1 || surface->h < 1) {
        fail(path, "cannot load image: it has no pixels (" + std::to_string(surface->w) + " x " +
                       std::to_string(surface->h) + ")");
    }
    return surface;
}

void SurfaceFreer::operator()(SDL_Surface* surface) const {
    SDL_FreeSurface(surface);
}

SurfaceLock::~SurfaceLock() {
    SDL_UnlockSurface(surface_);
}

SurfaceLock::SurfaceLock(SDL_Surface* surface) : surface_(surface) {
    if (SDL_LockSurface(surface) != 0) {
        failPlain("cannot lock a surface", SDL_GetError());
    }
}

bool isChunkLayout(const SDL_PixelFormat* format) {
    return format->palette == nullptr && format->BitsPerPixel == 32 && format->BytesPerPixel == 4 &&
           format->Rmask == 0x00FF0000 && format->Gmask == 0x0000FF00 &&
           format->Bmask == 0x000000FF && format->Amask == 0;
}

SurfacePtr createRenderSurface(int32_t width, int32_t height, const std::string& what) {
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_HWSURFACE, width, height, 32, 0, 0, 0, 0));
    if (!surface) {
        failPlain("cannot create the " + what + " of " + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels",
                  SDL_GetError());
    }
    return surface;
}
