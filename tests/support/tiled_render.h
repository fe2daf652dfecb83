// Tiled's own renderer as a client of the Tiled map files: tmxrasterizer, run headless.
#pragma once

#include <string>

#include "support/test_support.h"

// The picture tmxrasterizer draws of a TMX file at one pixel per map pixel, without smoothing,
// every layer shown, composed over black. Throws std::runtime_error when tmxrasterizer is not
// on the PATH (saying to install the Debian package tiled), fails, or leaves no picture.
Image renderTiledMap(const std::string& tmxPath);
