/*
 * PlotCommand.h: rivarudazo plot, field values of recordings drawn as an SVG document.
 */
#ifndef RIVARUDAZO_PLOT_COMMAND_H
#define RIVARUDAZO_PLOT_COMMAND_H

namespace rivarudazo {

/* Runs "plot" with the arguments after it; returns the exit status. */
int runPlot(int argc, char **argv);

} // namespace rivarudazo

#endif
