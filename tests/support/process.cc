/*
 * Runs a program with its standard input, output and error on pipes, collects the output under a
 * deadline and returns its status. EnvWith builds the environment map that RunProcess takes. Two
 * small helpers give the build directory and a /proc status field.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/sanitizer_env.h"

extern char** environ;

namespace quillmere::testing {

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // The environment and argument arrays are built before fork, so the child only duplicates
  // descriptors and execs.
  std::vector<std::string> env_strings;
  if (opts.env) {
    std::map<std::string, std::string> env = *opts.env;
    // Sanitizer options are added only to an explicit environment; without one the child inherits
    // environ.
    AddSanitizerOptions(env);
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  }
  std::vector<char*> env_ptrs;
  for (auto& s : env_strings) env_ptrs.push_back(s.data());
  env_ptrs.push_back(nullptr);
  std::vector<char*> arg_ptrs;
  for (const auto& a : argv) arg_ptrs.push_back(const_cast<char*>(a.c_str()));
  arg_ptrs.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (opts.input) {
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    char** envp = opts.env ? env_ptrs.data() : environ;
    execve(arg_ptrs[0], arg_ptrs.data(), envp);
    // This is reached only when execve fails.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (opts.input) {
    // Ignoring SIGPIPE makes a write to a child that already exited fail instead of killing the
    // test process; the whole input is written before any output is read.
    signal(SIGPIPE, SIG_IGN);
    const std::string& data = *opts.input;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(in[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  close(in[1]);

  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to read, which returns 0 or -1 and closes that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit gives its code; a signal gives 128 plus its number, e.g. 137 after the timeout's
  // SIGKILL.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::map<std::string, std::string> EnvWith(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    // An empty value removes the variable, so {"HOME", ""} drops HOME; a variable cannot be set to
    // an empty string this way.
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  return env;
}

std::string BuildDir() { return QUILLMERE_BUILD_DIR; }

long ProcStatusKb(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The first line starting with field wins: with "VmRSS:", the line "VmRSS:    1234 kB" gives
    // 1234, because atol skips spaces and stops at the unit. The result is -1 when the field is
    // absent or the file cannot be read.
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace quillmere::testing
