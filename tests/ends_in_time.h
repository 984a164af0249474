// Test helper: a scenario whose failure would be a hang (a wake-up that
// never comes) runs in a forked child, so that the test fails after a
// bounded time instead: the child's threads may stay blocked for ever, the
// child is killed and the suite goes on. The scenario runs on the child's
// only thread and answers with a text: empty when all went well, else what
// went wrong; or it ends the child itself, and its status is the answer.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace ends_in_time {

// How long a scenario's look at another thread waits before it calls the
// step lost: only a step that never comes takes this long, so it is far
// beyond what a busy machine or a sanitizer makes of a step that does.
inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(30);

// A scenario's thread that is let go unjoined when the scenario answers
// early: the child ends with it, and the answer is told.
struct joined_or_let_go {
  std::thread thread;
  ~joined_or_let_go() {
    if (thread.joinable()) thread.detach();
  }
};

// Polls until `done` holds or `limit` has passed; false on time-out. For
// the scenarios' own bounded looks at another thread's state.
template <class Done>
bool Within(std::chrono::milliseconds limit, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    usleep(200);
  }
  return true;
}

// Reads `from` until every writer has closed it, at most `limit`: false
// when the time ran out first. What was read is appended to `out`.
inline bool ReadUntilClosed(int from, std::chrono::milliseconds limit, std::string& out) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{from, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Forks a child that runs `in_child` with the write end of a pipe that only
// it holds, and reads what it writes until its end closes the pipe, at
// most `limit`: `ended` says whether it did, and a child still running
// then is killed. `status` is its wait status. Fails only when the pipe or
// the child cannot be made.
template <class InChild>
::testing::AssertionResult ForkAndRead(InChild in_child, std::chrono::milliseconds limit, std::string& out,
                                       int& status, bool& ended) {
  int up[2];
  if (pipe(up) != 0) return ::testing::AssertionFailure() << "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "no fork";
  if (pid == 0) {
    close(up[0]);
    in_child(up[1]);  // ends the child
  }
  close(up[1]);
  ended = ReadUntilClosed(up[0], limit, out);
  close(up[0]);
  if (!ended) kill(pid, SIGKILL);
  status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return ::testing::AssertionSuccess();
}

// Runs `scenario` (returning std::string) in a forked child and waits at
// most `limit` for its answer; a child that has not answered by then is
// killed and the result names the hang.
template <class Scenario>
::testing::AssertionResult EndsInChild(Scenario scenario, std::chrono::milliseconds limit = 2 * patience) {
  std::string answer;
  int status = 0;
  bool ended = false;
  const ::testing::AssertionResult started = ForkAndRead(
      [&](int up) {
        std::string text;
        try {
          text = scenario();
        } catch (const std::exception& e) {
          text = std::string("exception: ") + e.what();
        } catch (...) {
          text = "exception";
        }
        text.insert(0, "=");  // an empty answer still says something
        for (std::size_t at = 0; at < text.size();) {
          const ssize_t n = write(up, text.data() + at, text.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        _exit(0);  // the scenario's threads, blocked or not, go with it
      },
      limit, answer, status, ended);
  if (!started) return started;
  if (!ended) return ::testing::AssertionFailure() << "still waiting after " << limit.count() << " ms: " << answer;
  if (answer.empty()) return ::testing::AssertionFailure() << "the child ended without an answer (status " << status << ")";
  answer.erase(0, 1);
  if (!answer.empty()) return ::testing::AssertionFailure() << answer;
  return ::testing::AssertionSuccess();
}

// Runs `scenario`, which ends its process itself (exit, _exit, a signal),
// in a forked child, and waits at most `limit` for the child's end; `status`
// is then its wait status. A child still running then is killed and the
// result names the hang. Another process the scenario starts must not
// inherit the pipe, whose close tells the end.
template <class Scenario>
::testing::AssertionResult ExitsInChild(Scenario scenario, int& status,
                                        std::chrono::milliseconds limit = 2 * patience) {
  std::string nothing;
  bool ended = false;
  const ::testing::AssertionResult started = ForkAndRead(
      [&](int) {
        scenario();
        _exit(125);  // a scenario that returned did not end its process
      },
      limit, nothing, status, ended);
  if (!started) return started;
  if (!ended) return ::testing::AssertionFailure() << "still running after " << limit.count() << " ms";
  return ::testing::AssertionSuccess();
}

}  // namespace ends_in_time
