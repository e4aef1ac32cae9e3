/*
 * Starts the program with run's default options.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return vantrel::app::run(argc, argv); }
