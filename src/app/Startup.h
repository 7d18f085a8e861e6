#pragma once

// The whole life of the daemon on the thread "main": start-up, the run mode
// and the orderly stop. Answers the exit status: 0 after --version or an
// orderly stop, 1 after a start-up failure or a bad command line.
int startProduct(int argc, char** argv);
