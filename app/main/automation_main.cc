// The test program: the real program whose window accepts "--automation" for WebDriver.
#include "app/startup.h"

int main(int argc, char** argv) { return vantrel::app::run(argc, argv, true); }
