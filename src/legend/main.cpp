// maplegend: writes the legend of the tile numbers described by "configListe.txt" and the class
// lists it names, in the working directory. Takes no options; arguments are ignored.
#include "common/error.h"
#include "legend/write_legend.h"

int main() {
    return runProgram("maplegend", writeLegend);
}
