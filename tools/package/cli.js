// Tessary development package: the command-line script, reached through bin/tessary.
// The package's bin/node is a stand-in interpreter that reads the marker below and runs the stand-in command-line
// script (tools/standins/cli in the source tree; see docs/standins.md).
// tessary-standin: cli
