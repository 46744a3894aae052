#include "base/signal_actions.h"

#include <signal.h>

namespace pelmar::core {

void set_program_signal_actions() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
  // No flag either: SA_NOCLDWAIT has children reaped as ignoring does.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &by_default, nullptr);
}

}  // namespace pelmar::core
