/*
 * Runs programs through posix_spawn with their standard streams bound to files in a fresh
 * directory, then gathers exit status and output. Run and Child take the same path: Spawn starts
 * the process, waitpid collects it, and ReadFile loads what it wrote. As output goes to files and
 * not pipes, a child never blocks on a full pipe, and its output can be read while it runs. An
 * ended process can be collected only once, so Child records that in reaped_ and keeps the status
 * in result_.
 */
#include "testsupport/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// The map is keyed by name but holds whole entries, so an extra entry displaces the inherited one:
// PATH=/bin in environ and PATH=/x in extra leave PATH=/x alone.
std::vector<std::string> MergedEnv(const Env& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    vars[s.substr(0, s.find('='))] = s;
  }
  for (const auto& s : extra) vars[s.substr(0, s.find('='))] = s;
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(v);
  return out;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts argv with stdin/stdout/stderr bound to the given descriptors. With
// own_group, in a process group of its own: a child that a test stops with
// SIGSTOP then stays stopped however the test runner's group fares (when a
// group with a stopped member is orphaned, the kernel sends every member
// SIGHUP and SIGCONT).
int Spawn(const std::vector<std::string>& argv, const Env& env, int in_fd, int out_fd, int err_fd,
          bool own_group) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  auto argp = Pointers(args);
  auto envp = Pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The callers open these descriptors with O_CLOEXEC. The copies made by dup2 lack that flag, so
  // they survive the exec while the originals close.
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask is inherited across exec; the empty one lets the child receive signals that the
  // calling thread has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    // Group 0 asks for a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. args[0] is taken as a path,
  // without a search through PATH.
  if (posix_spawn(&pid, args[0].c_str(), &fa, &attr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Waits for pid up to limit; kills it after that. Fills status fields.
void Reap(int pid, std::chrono::milliseconds limit, ProcessResult& r) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    int w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return;
    // Checked after waitpid, so a child that has already ended is collected normally even with a
    // limit of 0.
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is enough here; it also leaves no zombie.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // After a timeout exit_status stays -1, even if the child exited by itself just before the kill.
  if (WIFEXITED(status) && !r.timed_out) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

std::string TempFile(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so A=b=c gives A the value b=c.
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's inside templ and returns a pointer into it, hence the copy on return.
  char* d = mkdtemp(templ.data());
  return d ? std::string(d) : std::string("/tmp");
}

TempDir::TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
  // A failed mkdtemp leaves "/tmp" in path_, which is never ours to remove.
  if (path_ == "/tmp") return;
  std::error_code ec;
  // With an error_code a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string BinDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating null, so n sets the length.
  std::string p(buf, n);
  return p.substr(0, p.rfind('/'));
}

ProcessResult Run(const std::vector<std::string>& argv, const std::string& input, const Env& env,
                  std::chrono::milliseconds limit) {
  ProcessResult r;
  std::string dir = MakeTempDir("heatrec-run");
  std::string in_path = TempFile(dir, "in"), out_path = TempFile(dir, "out"),
              err_path = TempFile(dir, "err");
  { std::ofstream(in_path, std::ios::binary) << input; }
  int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pid = Spawn(argv, env, in_fd, out_fd, err_fd, false);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  if (pid > 0) {
    Reap(pid, limit, r);
  } else {
    r.err = "cannot start " + argv[0];
  }
  r.out = ReadFile(out_path);
  // Appended, to keep the message about a failed start.
  r.err += ReadFile(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return r;
}

// Standard input is /dev/null, so a child that reads it meets end of file at once. A failed start
// leaves pid_ at -1, which the other methods treat as not running.
Child::Child(const std::vector<std::string>& argv, const Env& env) {
  std::string dir = MakeTempDir("heatrec-child");
  out_path_ = TempFile(dir, "out");
  err_path_ = TempFile(dir, "err");
  int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = Spawn(argv, env, in_fd, out_fd, err_fd, true);
  close(in_fd);
  close(out_fd);
  close(err_fd);
}

Child::~Child() {
  // Once collected, a pid may be given to another process, so it is signalled only before that.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
  // rmdir removes only an empty directory, so both files go first.
  rmdir(out_path_.substr(0, out_path_.rfind('/')).c_str());
}

bool Child::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  int w = waitpid(pid_, &status, WNOHANG);
  if (w == 0) return true;
  // The status is kept for a later Wait, since waitpid will not deliver it again.
  reaped_ = true;
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return false;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Can be called again: later calls skip the reaping and return the kept status with the output
// read afresh.
ProcessResult Child::Wait(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !reaped_) {
    Reap(pid_, limit, result_);
    reaped_ = true;
  }
  result_.out = Out();
  result_.err = Err();
  return result_;
}

std::string Child::Out() const { return ReadFile(out_path_); }
std::string Child::Err() const { return ReadFile(err_path_); }

// Each round searches the output from its start, so text written before the call counts too.
bool Child::WaitFor(const std::string& text, std::chrono::milliseconds limit, bool in_err) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((in_err ? Err() : Out()).find(text) != std::string::npos) return true;
    // The child may have written the text and ended since the search above, so its final output is
    // searched once more.
    if (!Running()) return (in_err ? Err() : Out()).find(text) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace testsupport
