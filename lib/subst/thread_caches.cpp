// Clean-up of the calling thread's caches, and the user signals.
#include <csignal>

#include "string/basic_buffer.h"
#include "subst/process_context.h"
#include "textconv/thread_conv.h"

namespace Velk {

void ReleaseThreadCaches() noexcept {
  stringEx::regex_release_thread_cache();
  wstringEx::regex_release_thread_cache();
  ReleaseThreadConverters();
}

void IgnoreUserSignals(bool usr1, bool usr2) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  if (usr1) sigaction(SIGUSR1, &action, nullptr);
  if (usr2) sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace Velk
