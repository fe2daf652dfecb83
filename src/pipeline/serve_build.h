// mapbuild --serve: the watch of --watch with --web, and the map served over HTTP on the
// loopback address, each build told to the open pages.
#pragma once

#include "common/command_line.h"

// Listens on 127.0.0.1:line.servePort, then runs the watch as runWatch does (with --web); after
// the first build prints "serving http://127.0.0.1:<port>/<page>" on stdout, and after each
// build tells the event stream which pyramid images it replaced, or its error line. Ends only
// through a signal. Throws Error when the port cannot be listened on (in use), before any
// build, and whatever runWatch throws.
int runServe(const CommandLine& line);
