// The user signals' dispositions.
#include <csignal>

#include "os/process_context.h"

namespace Velk {

// Gives each chosen signal the ignore disposition, which unlike a handler survives an exec; a
// false flag leaves that signal untouched.
void IgnoreUserSignals(bool usr1, bool usr2) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (usr1) sigaction(SIGUSR1, &action, nullptr);
  if (usr2) sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace Velk
