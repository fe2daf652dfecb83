// maplegend: writes the legend of the tile numbers described by "configListe.txt" and the class
// lists it names, in the working directory. Takes no options; arguments are ignored.
#include "common/error.h"
#include "common/termination.h"
#include "legend/write_legend.h"

int main() {
    installTerminationHandlers("maplegend");
    return runProgram("maplegend", writeLegend);
}
