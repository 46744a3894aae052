// pelmar: the desktop program.
#include "window/startup.h"

// Hands the command line and two build-time settings to the application's run, whose result
// becomes the exit status.
int main(int argc, char** argv) {
  return pelmar::app::run(argc, argv,
                          pelmar::app::StartupOptions{.console_to_stdout = PELMAR_CONSOLE_TO_STDOUT,
                                                          .page_driver = PELMAR_PAGE_DRIVER});
}
