#include "save_bmp.h"

#include <unistd.h>

#include <cstdio>

#include "error.h"
#include "files.h"

namespace {

// The BMP writer goes back to fill in the header's offsets once the pixels are written, but
// an output's stream cannot seek. This stream writes through the output's stream, which keeps
// the reason of a failed write for commitOutput, and seeks by flushing that stream and moving
// its file's offset, where the stream's next bytes then go.
OutputFile* outputOf(SDL_RWops* context) {
    return static_cast<OutputFile*>(context->hidden.unknown.data1);
}

int outputSeek(SDL_RWops* context, int offset, int whence) {
    OutputFile* output = outputOf(context);
    if (std::fflush(output->stream) != 0) {
        SDL_Error(SDL_EFWRITE);
        return -1;
    }
    off_t position = lseek(output->sink->fd, offset, whence);
    if (position < 0 || position > INT32_MAX) {
        SDL_Error(SDL_EFSEEK);
        return -1;
    }
    return static_cast<int>(position);
}

int outputRead(SDL_RWops*, void*, int, int) {
    SDL_SetError("an output cannot be read");
    return -1;
}

int outputWrite(SDL_RWops* context, const void* data, int size, int count) {
    size_t written = std::fwrite(data, size, count, outputOf(context)->stream);
    if (written != static_cast<size_t>(count)) {
        SDL_Error(SDL_EFWRITE);
    }
    return static_cast<int>(written);
}

// The output stays the caller's, to be committed or discarded.
int outputClose(SDL_RWops* context) {
    SDL_FreeRW(context);
    return 0;
}

}  // namespace

void saveBmp(SDL_Surface* surface, const std::string& path) {
    OutputFile output = createOutput(path);
    SDL_RWops* stream = SDL_AllocRW();
    if (stream == nullptr) {
        fail(path, std::string("cannot write: ") + SDL_GetError());
    }
    stream->seek = outputSeek;
    stream->read = outputRead;
    stream->write = outputWrite;
    stream->close = outputClose;
    stream->hidden.unknown.data1 = &output;

    // The writer's result follows its error string, which it does not always clear itself.
    SDL_ClearError();
    bool saved = SDL_SaveBMP_RW(surface, stream, 0) == 0 && SDL_GetError()[0] == '\0';
    std::string reason = SDL_GetError();
    SDL_FreeRW(stream);
    if (!saved) {
        // A failed write has a better reason than the writer's "Error writing to datastream".
        int error = output.sink->error;
        discardOutput(output);
        if (error != 0) {
            failSystem(path, "cannot write", error);
        }
        fail(path, "cannot write: " + reason);
    }
    commitOutput(output);
}
