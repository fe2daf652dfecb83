// SDL started for the length of a build.
#pragma once

#include <SDL.h>

#include <cstdlib>

#include "common/error.h"
#include "common/termination.h"

// SDL for the length of a scope, started headless: the dummy video driver never opens a
// window, and unlike the text-mode fallback never writes to the terminal. Throws Error when
// SDL cannot start.
struct SdlSession {
    SdlSession() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE) != 0) {
            fail("cannot start SDL", SDL_GetError());
        }
        // SDL takes SIGINT and SIGTERM for a quit event that nothing here reads.
        installTerminationHandlers("mapbuild");
    }
    ~SdlSession() { SDL_Quit(); }
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
};
