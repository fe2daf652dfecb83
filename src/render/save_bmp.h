// Writing a surface as a BMP image, never leaving a half-written one under its name.
#pragma once

#include <SDL.h>

#include <string>

// Writes the surface as a BMP file at `path` (24 bits per pixel for a 32-bit RGB surface),
// first to a temporary file beside it, which replaces `path` only once complete and closed
// without error. Throws Error "<path>: cannot create: <reason>" or "<path>: cannot write:
// <reason>" (the system's reason, or the media library's), leaving an earlier file as it was.
void saveBmp(SDL_Surface* surface, const std::string& path);
