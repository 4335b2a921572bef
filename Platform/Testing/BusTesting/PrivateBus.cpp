// Starting and stopping the private daemon, its configuration and service files, and finding the
// programs it activated.
#include "BusTesting/PrivateBus.h"

#include "Foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace tarvix::testing {
namespace {

constexpr char daemonProgram[] = "/usr/bin/dbus-daemon";
constexpr auto startTimeout = std::chrono::seconds(10);
constexpr auto stopGrace = std::chrono::seconds(5);

// Call this straight after the system call that failed: the text comes from errno, which a later
// call may overwrite.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string xmlEscaped(const std::string& text) {
  std::string result;
  for (char c : text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      case '\'':
        result += "&apos;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

// D-Bus addresses escape every byte outside a small safe set as %XX.
std::string addressEscaped(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string result;
  // Read as unsigned, so a byte from 0x80 up stays positive, as isalnum needs, and c >> 4 stays
  // within the 16 digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      // The high half comes first: a space, 0x20, gives the digits 2 and 0, so "my home" becomes
      // "my%20home".
      result += hex[c >> 4];
      result += hex[c & 0xF];
    }
  }
  return result;
}

// A word of a service file's Exec line, quoted as its shell-like parser reads it.
std::string execQuoted(const std::string& word) {
  std::string result = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: it's becomes 'it'\''s'.
      result += "'\\''";
    } else {
      result += c;
    }
  }
  return result + "'";
}

// The test's environment with `overrides`.
ProcessEnvironment environmentWith(const ProcessEnvironment& overrides) {
  auto environment = currentProcessEnvironment();
  for (const auto& [key, value] : overrides) environment.insert_or_assign(key, value);
  return environment;
}

// A program that ends with the calling thread (SIGTERM on its death), so that a test that crashes
// leaves no daemon behind; its standard input is /dev/null.
ProcessSpec programSpec(const std::filesystem::path& program, std::vector<std::string> arguments,
                        ProcessEnvironment environment) {
  return {.executable = program,
          .arguments = std::move(arguments),
          .environment = std::move(environment),
          .standardInput = StandardInput::null,
          .standardOutput = StandardOutput::inherit,
          .standardError = StandardError::inherit,
          .parentDeathSignal = SIGTERM};
}

// Waits, at most `timeout`, until `fd` is readable or hung up.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  // The end is fixed once, so that a wait resumed after a signal gets only the time that is left,
  // not the full timeout again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // Clamped at 0, because poll takes a negative timeout as "wait for ever"; with 0 it still
    // reports a descriptor that is ready now.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The parent's process id, or nothing when the process has gone or its line cannot be read.
std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // What follows is the state and then the parent: "42 (a) b) S 7 ..." leaves " S 7 ...", which
  // gives 7.
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// Entries in environ end with a NUL byte, not a newline. The key is compared together with its
// "=", so looking for HOME does not match HOMEPAGE=x. A process that has gone, or whose file may
// not be read, gives nothing.
std::optional<std::string> environmentValue(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(file, entry, '\0')) {
    if (entry.compare(0, key.size() + 1, key + "=") == 0) return entry.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The folders of /proc whose names are all digits are the processes. The list is only a snapshot:
// a process in it may have ended by the time a caller looks at it.
std::vector<pid_t> allProcesses() {
  std::vector<pid_t> result;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      result.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return result;
}

// DBUS_STARTER_ADDRESS is what the daemon sets for the programs it activates: its own address.
bool startedByBus(pid_t pid, const std::string& socketAddress) {
  auto starter = environmentValue(pid, "DBUS_STARTER_ADDRESS");
  if (!starter) return false;
  // The daemon's address may carry more after the path, such as ",guid=...". Asking for the comma
  // keeps a socket ".../bus" from matching another one at ".../bus2".
  return *starter == socketAddress || starter->rfind(socketAddress + ",", 0) == 0;
}

// Climbs from parent to parent until it meets `ancestor`; a process does not count as its own
// descendant. The limit of 64 steps keeps the walk finite even if process ids change hands while
// it reads.
bool descendsFrom(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    auto parent = parentOf(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

}  // namespace

// MARK: ChildProcess

ChildProcess::ChildProcess(std::shared_ptr<Process> process) : process_(std::move(process)) {}

ChildProcess::~ChildProcess() {
  stop();
}

pid_t ChildProcess::pid() const {
  return process_->pid();
}

// A program that exits with 3 gives 3; one ended by SIGTERM, signal 15, gives 128 + 15 = 143. An
// exit status of 143 looks the same to the caller.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto termination = process_->waitUntilExit(timeout);
  if (!termination) return std::nullopt;
  return termination->reason == ProcessTermination::Reason::exit ? termination->status
                                                                 : 128 + termination->status;
}

bool ChildProcess::hasExited() {
  return waitForExit(std::chrono::milliseconds(0)).has_value();
}

// A program that has already ended is left alone, so the destructor may call this again after
// PrivateBus::stop has done so.
void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (hasExited()) return;
  process_->terminate(grace);
}

// MARK: PrivateBus

std::filesystem::path PrivateBus::homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one: the socket and service folders would otherwise
  // become relative to the current directory.
  if (!home || !*home) throw std::runtime_error("PrivateBus needs a HOME.");
  return home;
}

PrivateBus::PrivateBus(std::filesystem::path home, Options options)
    : home_(std::move(home)), options_(std::move(options)) {
  start();
}

PrivateBus::~PrivateBus() {
  stop();
}

// Prepares the folders as well as the file, so it has to run before the daemon is launched.
// Returns the path for --config-file.
std::string PrivateBus::writeConfiguration() const {
  std::filesystem::create_directories(socketPath().parent_path());
  auto folderPermissions = std::filesystem::perms::owner_all;
  // Others get the execute bit alone, which lets them reach the socket by its name but not list
  // the folder. Without extra users the folder is open to its owner only.
  if (!options_.alsoAllowedUsers.empty())
    folderPermissions |= std::filesystem::perms::group_exec | std::filesystem::perms::others_exec;
  std::filesystem::permissions(socketPath().parent_path(), folderPermissions);
  std::filesystem::create_directories(serviceDirectory());
  std::filesystem::remove(socketPath());
  auto configuration = socketPath().parent_path() / "session.conf";
  std::ofstream file(configuration);
  // The socket path is escaped twice, for the address first and for XML around it, since the
  // daemon undoes XML first. The service folder is a plain path, not an address, and takes the XML
  // step only.
  file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n"
          "  <type>session</type>\n"
          "  <listen>unix:path="
       << xmlEscaped(addressEscaped(socketPath().string())) << "</listen>\n"
       << "  <auth>EXTERNAL</auth>\n"
          "  <servicedir>"
       << xmlEscaped(serviceDirectory().string()) << "</servicedir>\n"
       << "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n";
  for (uid_t user : options_.alsoAllowedUsers) file << "    <allow user=\"" << user << "\"/>\n";
  file << "  </policy>\n"
          "</busconfig>\n";
  if (!file) throw std::runtime_error("Cannot write " + configuration.string());
  return configuration.string();
}

void PrivateBus::start() {
  std::string configuration = writeConfiguration();
  std::string socketAddress = "unix:path=" + addressEscaped(socketPath().string());

  int pipe[2];
  // Close-on-exec keeps both ends out of programs they were not passed to; a stray copy of the
  // write end would hide the daemon's death from the read below.
  if (::pipe2(pipe, O_CLOEXEC) != 0) fail("pipe2");
  // With --nofork the daemon stays the process launched here, so its id is the one to stop and the
  // programs it starts descend from it. It prints its address on descriptor 3, the number under
  // which the one passed descriptor has to arrive.
  auto options =
      programSpec(daemonProgram, {"--config-file=" + configuration, "--nofork", "--print-address=3"},
                  environmentWith({{"HOME", home_.string()}, {"DBUS_SESSION_BUS_ADDRESS", socketAddress}}));
  options.standardOutput = StandardOutput::file;
  options.standardError = StandardError::standardOutput;
  options.outputFile = logPath();
  options.passedDescriptors = {pipe[1]};
  try {
    daemon_ = Process::launch(options);
  } catch (...) {
    ::close(pipe[0]);
    ::close(pipe[1]);
    throw;
  }
  ::close(pipe[1]);
  daemonPid_ = daemon_->pid();

  // The daemon prints its address once it listens.
  std::string printed;
  auto deadline = std::chrono::steady_clock::now() + startTimeout;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!waitReadable(pipe[0], std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()))) {
      break;
    }
    char buffer[256];
    ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
    // Our copy of the write end is closed by now, so a daemon that dies early gives 0 here at once
    // instead of using up the timeout.
    if (count <= 0) break;
    // The line may arrive in pieces, so they are gathered until the newline shows that the address
    // is complete.
    printed.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe[0]);
  // Text without a newline may be half an address and counts as a failure. The daemon is stopped
  // here because the destructor does not run when the constructor throws.
  if (printed.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("dbus-daemon did not start; see " + logPath().string() + ".");
  }
  address_ = printed.substr(0, printed.find('\n'));

  // Saved before it is overwritten. If the variable was not set, previousAddress_ stays empty,
  // which tells stop() to remove it.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  control_ = connect();
}

std::shared_ptr<bus::Connection> PrivateBus::connect() const {
  return bus::Connection::open(address_);
}

void PrivateBus::installService(const std::string& name, const std::filesystem::path& executable,
                                const std::vector<std::string>& arguments) {
  // Each word is quoted on its own, so an argument with spaces reaches the program as one
  // argument.
  std::string exec = execQuoted(executable.string());
  for (const auto& argument : arguments) exec += " " + execQuoted(argument);
  auto file = serviceDirectory() / (name + ".service");
  {
    // The stream closes at the end of this block, so the whole file is written out before the
    // daemon is told to reload.
    std::ofstream out(file);
    out << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
    if (!out) throw std::runtime_error("Cannot write " + file.string());
  }
  // The daemon answers ReloadConfig once it has read its folders again.
  spawn(sharedPool(),
        control_->call(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig", {}},
            bus::Timeout::infinite()))
      .wait();
}

std::shared_ptr<ChildProcess> PrivateBus::launch(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& arguments) {
  auto child = std::make_shared<ChildProcess>(
      Process::launch(programSpec(executable, arguments, environmentWith({}))));
  // The bus keeps a share of its own, so teardown still finds the program when the test has
  // dropped its pointer.
  launched_.push_back(child);
  return child;
}

// Either sign is enough: descent finds what the daemon still has below it, and the starter address
// finds a program whose parent has ended and which now hangs under another process.
std::vector<pid_t> PrivateBus::activatedProcesses() const {
  std::vector<pid_t> result;
  if (daemonPid_ <= 0) return result;
  std::string socketAddress = "unix:path=" + addressEscaped(socketPath().string());
  pid_t self = ::getpid();
  for (pid_t pid : allProcesses()) {
    // The test may itself run below some bus; leaving it and the daemon out keeps teardown from
    // ending them as activated programs.
    if (pid == self || pid == daemonPid_) continue;
    if (descendsFrom(pid, daemonPid_) || startedByBus(pid, socketAddress)) result.push_back(pid);
  }
  return result;
}

void PrivateBus::stop() {
  // daemonPid_ is positive only between a launch and the end of this method, so a second call,
  // such as the destructor's, returns here.
  if (daemonPid_ <= 0) return;
  if (control_) {
    control_->close();
    control_.reset();
  }

  // Pin every activated program with a pidfd while the daemon still runs (its descendants would be
  // handed to another parent once it is gone), then check it is still the process we found.
  std::string socketAddress = "unix:path=" + addressEscaped(socketPath().string());
  std::vector<ProcessReference> activated;
  for (pid_t pid : activatedProcesses()) {
    ProcessReference process(pid);
    if (process.isValid() && (descendsFrom(pid, daemonPid_) || startedByBus(pid, socketAddress)))
      activated.push_back(std::move(process));
  }
  ProcessReference::terminateAll(activated, stopGrace, stopGrace);

  // Launched programs go one after another, each with its own grace, while the daemon still runs
  // and they can still use the bus to finish.
  for (auto& child : launched_) child->stop(stopGrace);
  launched_.clear();

  daemon_->terminate(stopGrace);
  daemon_.reset();
  // Set last of the daemon's state, since the search for activated programs above needs the real
  // id.
  daemonPid_ = -1;

  if (previousAddress_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace tarvix::testing
