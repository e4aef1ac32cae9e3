// The whole-program test build: the service's address and CA are the stand-in's (set at configure
// time), and a WebDriver session may drive the window.
#include "app/startup.h"

int main(int argc, char** argv) {
  return vantrel::app::run(argc, argv, /*automation_allowed=*/true);
}
