// Tessary development package: the runtime script.
// The package's bin/node is a stand-in interpreter that reads the marker below and runs the stand-in runtime
// (tools/standins in the source tree; its behaviour is described in docs/standins.md).
// tessary-standin: runtime
