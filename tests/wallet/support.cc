/*
 * Runs a shell command through popen and returns its whole standard output only when it exits with
 * status zero.
 */
#include "wallet/support.h"

#include <stdio.h>
#include <sys/wait.h>

namespace tolvenmark::testing {

std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return std::nullopt;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  int status = ::pclose(pipe);
  // A -1 from pclose holds no wait status, so it is tested before the macros.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

}  // namespace tolvenmark::testing
