/*
 * Hands the command line to the request loop, which never returns.
 */
#include "bin/vpn_helper/helper.h"

int main(int argc, char** argv) { talvenor::vpn_helper::run(argc, argv); }
