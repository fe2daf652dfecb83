// maplegend: writes the legend of the tile numbers described by "configListe.txt" and the class
// lists it names, in the working directory. maplegend --help lists the options.
#include "common/command_line.h"
#include "legend/write_legend.h"

int main(int argc, char** argv) {
    return runCommandLine(Program::Maplegend, argc, argv,
                          [](const CommandLine&) { return writeLegend(); });
}
