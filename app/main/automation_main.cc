// The test program: the real program whose window accepts "--automation" for WebDriver.
#include "app/startup.h"

int main(int argc, char** argv) {
  vantrel::app::RunOptions options;
  options.automation_build = true;
  return vantrel::app::run(argc, argv, options);
}
