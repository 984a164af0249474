// The main of a benchmark program that has none of its own: the usual run,
// through the ratio reporter, so that timed pairs show the library's side.
#include "ratio_reporter.h"

int main(int argc, char** argv) { return bench::RunWithRatios(argc, argv, {}); }
