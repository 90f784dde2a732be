#include "platform/uikit/ui_application.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/control/control_server.h"
#include "platform/control/control_socket.h"
#include "platform/device/device_profile.h"
#include "platform/foundation/no_destructor.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/uikit/control_requests.h"

namespace {

// Exit statuses, as sysexits(3) names them.
constexpr int kExitUsage = EX_USAGE;
constexpr int kExitRefused = EX_DATAERR;
constexpr int kExitUnavailable = EX_UNAVAILABLE;
constexpr int kExitSoftware = EX_SOFTWARE;
constexpr int kExitSocket = EX_OSERR;

// What the application says of its own causes of status 70, for --help.
std::string& fatalCausesHelp() {
  static std::string text;
  return text;
}

// How long a second start waits for an instance that holds the lock but has not bound its socket yet.
constexpr auto kBindWait = std::chrono::seconds(2);

struct Registry {
  std::mutex mutex;
  std::map<std::type_index, std::string> names;
  std::map<std::string, ui_class_registry::Factory> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string programName(int argc, char* argv[]) {
  if (argc < 1 || argv[0] == nullptr || *argv[0] == '\0') return "Tavrel";
  g_autofree char* base = g_path_get_basename(argv[0]);
  return base;
}

void printUsage(const std::string& program) {
  std::string container = NSApplicationContainerPath();
  std::string text =
      "Usage: " + program +
      " [URL]\n"
      "       " +
      program +
      " --help | --version\n"
      "\n"
      "Starts the application. With URL, an absolute URL such as tavrel://open/item, the application is\n"
      "opened with it: its launch options carry the URL under UIApplicationLaunchOptionsURLKey. When an\n"
      "instance of the same application container already runs, URL is handed to that instance instead\n"
      "and this start ends at once.\n"
      "\n"
      "The simulated device (environment):\n"
      "  " +
      std::string(kDeviceOSVersionVariable) + "      operating-system version, MAJOR[.MINOR[.PATCH]] (default " +
      DeviceDescribeVersion(kDefaultOperatingSystemVersion) +
      ")\n"
      "  " +
      std::string(kDeviceScreenBoundsVariable) + "   main screen size in points, WIDTHxHEIGHT (default " +
      std::to_string(static_cast<int>(kDefaultScreenBounds.width)) + "x" +
      std::to_string(static_cast<int>(kDefaultScreenBounds.height)) +
      ")\n"
      "  " +
      std::string(kDeviceExitAfterMountVariable) +
      "\n"
      "                         1: end with status 0 once the root component has mounted (default 0)\n"
      "  XDG_DATA_HOME          the application container is $XDG_DATA_HOME/Tavrel\n"
      "                         (now " +
      container +
      ")\n"
      "  XDG_RUNTIME_DIR        the control socket lives in $XDG_RUNTIME_DIR/tavrel, else (also when a\n"
      "                         socket path there would be too long) in /tmp/tavrel-UID\n"
      "\n"
      "Control socket: " +
      ControlSocketPath(container) +
      "\n"
      "  The running instance answers open-url, continue-activity and orientations requests there, one\n"
      "  per connection; tavrel-device sends them. Mode 0600, in a folder of mode 0700.\n"
      "\n"
      "Exit status:\n"
      "  0   ended by SIGINT or SIGTERM, the URL was handed to the running instance, --help, --version, or\n"
      "      the root component has mounted and " +
      std::string(kDeviceExitAfterMountVariable) +
      " is 1\n"
      "  64  usage: the argument is not an absolute URL, or there is more than one\n"
      "  65  the running instance refused the URL handed to it\n"
      "  69  an instance of this container already runs and no URL was given, or it does not answer\n"
      "  70  the script runtime's fatal path, after one line \"Tavrel: fatal: REASON\"" +
      (fatalCausesHelp().empty() ? std::string() : ": " + fatalCausesHelp()) +
      "; also an\n"
      "      unknown delegate or principal class\n"
      "  71  the control socket or the container's instance lock cannot be set up (for example a\n"
      "      folder is unsafe, or the container cannot be made)\n";
  std::fputs(text.c_str(), stdout);
}

}  // namespace

void UIApplicationSetFatalCausesHelp(std::string text) { fatalCausesHelp() = std::move(text); }

namespace {

int usageError(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(), message.c_str(),
               program.c_str());
  return kExitUsage;
}

// A start that finds its container's instance running: hands the URL over, or says why it cannot.
int handOver(const std::string& program, const std::string& container, const std::optional<NSURL>& url) {
  std::string socketPath = ControlSocketPath(container);
  if (!url) {
    std::fprintf(stderr,
                 "%s: an instance of the container %s already runs (control socket %s); give a URL to hand "
                 "to it, or end it first\n",
                 program.c_str(), container.c_str(), socketPath.c_str());
    return kExitUnavailable;
  }
  auto deadline = std::chrono::steady_clock::now() + kBindWait;
  Result<ControlReply> result = ControlExchange(socketPath, ControlOpenURL{*url});
  while (!result.ok() && ControlNobodyListens(result.status()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result = ControlExchange(socketPath, ControlOpenURL{*url});
  }
  if (!result.ok()) {
    std::fprintf(stderr, "%s: an instance of the container %s runs, but the URL could not be handed to it: %s\n",
                 program.c_str(), container.c_str(), result.status().message().c_str());
    return kExitUnavailable;
  }
  if (!result->ok) {
    std::fprintf(stderr, "%s: the running instance refused the URL: %s\n", program.c_str(), result->reason.c_str());
    return kExitRefused;
  }
  NSLog("UIApplication: handed the URL to the running instance, which answered %@",
        result->fields.empty() ? std::string("nothing") : result->fields[0]);
  return 0;
}

// A standard descriptor that the parent left closed would be taken by the next file opened: the
// instance lock would then receive every line of the log. The lowest free number is the one closed.
void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
}

// The control clients and the runtime share the descriptor limit; take all the system allows, so the
// clients' cap (ControlServer::kClientLimit) stays far below it.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGINT and SIGTERM are held back from the first moment until the loop's handlers are in place, so
// that one arriving while the start claims the container or launches ends the loop (status 0) rather
// than the process. Any other way out lets a held signal take its default course.
class EndSignalsHeld {
 public:
  EndSignalsHeld() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  ~EndSignalsHeld() { release(); }
  EndSignalsHeld(const EndSignalsHeld&) = delete;
  EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;
  void release() {
    if (held_) pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    held_ = false;
  }

 private:
  sigset_t signals_;
  bool held_ = true;
};

// What the command line asks of this start: the program's name for messages, and the URL to open
// with; or the exit status the start ends with at once (--help, --version, a usage error).
struct CommandLine {
  std::string program;
  std::optional<NSURL> url;
  std::optional<int> exitStatus;
};

CommandLine readCommandLine(int argc, char* argv[]) {
  CommandLine line{programName(argc, argv), std::nullopt, std::nullopt};
  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  for (const std::string& a : arguments) {
    if (a == "--help" || a == "-h") {
      printUsage(line.program);
      line.exitStatus = 0;
      return line;
    }
    if (a == "--version") {
      std::printf("%s %s\n", line.program.c_str(), TAVREL_VERSION);
      line.exitStatus = 0;
      return line;
    }
  }
  if (arguments.size() > 1) {
    line.exitStatus = usageError(line.program, "expected at most one URL");
  } else if (arguments.size() == 1) {
    line.url = ControlParseURL(arguments[0]);
    if (!line.url) line.exitStatus = usageError(line.program, "not an absolute URL: " + arguments[0]);
  }
  return line;
}

// This start becomes its container's instance (the server, not serving yet), or ends with the status
// returned: the claim failed, or the URL went to the instance that runs.
std::variant<std::unique_ptr<ControlServer>, int> claimContainer(const CommandLine& line) {
  std::string container = NSApplicationContainerPath();
  ControlServer::Claim claim = ControlServer::claim(container);
  if (auto* failed = std::get_if<ControlServer::Failed>(&claim)) {
    NSLog("UIApplication: cannot start: %@", failed->reason);
    return kExitSocket;
  }
  if (std::holds_alternative<ControlServer::AlreadyRunning>(claim)) return handOver(line.program, container, line.url);
  return std::move(std::get<std::unique_ptr<ControlServer>>(claim));
}

// The application loop with SIGINT and SIGTERM as its only ways to end.
class MainLoop {
 public:
  MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    sigint_ = g_unix_signal_add(SIGINT, onSigint, this);
    sigterm_ = g_unix_signal_add(SIGTERM, onSigterm, this);
  }
  ~MainLoop() {
    g_source_remove(sigint_);
    g_source_remove(sigterm_);
    g_main_loop_unref(loop_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs until a signal ends the loop; returns the first signal's name.
  const char* run() {
    g_main_loop_run(loop_);
    return signalName_;
  }

 private:
  static gboolean end(MainLoop* self, const char* name) {
    if (self->signalName_ == nullptr) self->signalName_ = name;
    g_main_loop_quit(self->loop_);
    return G_SOURCE_CONTINUE;
  }
  static gboolean onSigint(gpointer data) { return end(static_cast<MainLoop*>(data), "SIGINT"); }
  static gboolean onSigterm(gpointer data) { return end(static_cast<MainLoop*>(data), "SIGTERM"); }

  GMainLoop* loop_;
  guint sigint_ = 0;
  guint sigterm_ = 0;
  const char* signalName_ = nullptr;
};

struct WillTerminate {
  std::mutex mutex;
  std::vector<std::function<void()>> observers;
};

WillTerminate& willTerminate() {
  static NoDestructor<WillTerminate> instance;
  return *instance;
}

void notifyWillTerminate() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(willTerminate().mutex);
    observers.swap(willTerminate().observers);
  }
  for (const auto& observer : observers) observer();
}

// The delegate of the registered class `delegateClassName`, which lives as long as the process, as on
// the platform: the operating system ends the process without taking the application apart. Null,
// logged, when there is no such class.
UIApplicationDelegate* makeDelegate(const std::optional<std::string>& delegateClassName) {
  std::unique_ptr<UIApplicationDelegate> made =
      delegateClassName ? ui_class_registry::make(*delegateClassName) : nullptr;
  if (!made) {
    NSLog("UIApplication: cannot start: no delegate class named %@", delegateClassName);
    return nullptr;
  }
  static UIApplicationDelegate* delegate = nullptr;
  delegate = made.release();
  return delegate;
}

// The delegate's launch handler, with the URL of the command line as its launch options, if any.
void launch(UIApplication& application, UIApplicationDelegate& delegate, const std::optional<NSURL>& url) {
  std::optional<NSDictionary> launchOptions;
  if (url) launchOptions = NSDictionary{{UIApplicationLaunchOptionsURLKey, url->absoluteString()}};
  delegate.didFinishLaunchingWithOptions(application, launchOptions);
}

}  // namespace

void UIApplicationAddWillTerminateObserver(std::function<void()> observer) {
  std::lock_guard lock(willTerminate().mutex);
  willTerminate().observers.push_back(std::move(observer));
}

UIApplication& UIApplication::sharedApplication() {
  static UIApplication application;
  return application;
}

namespace ui_class_registry {

bool registerClass(std::type_index type, std::string name, Factory factory) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.factories.emplace(name, std::move(factory)).second) return false;
  r.names.emplace(type, std::move(name));
  return true;
}

std::string nameOf(std::type_index type) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.names.find(type);
  return it == r.names.end() ? std::string() : it->second;
}

std::unique_ptr<UIApplicationDelegate> make(const std::string& name) {
  Factory factory;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return nullptr;
    factory = it->second;
  }
  return factory();
}

}  // namespace ui_class_registry

int UIApplicationMain(int argc, char* argv[], const std::optional<std::string>& principalClassName,
                      const std::optional<std::string>& delegateClassName) {
  openClosedStandardDescriptors();
  EndSignalsHeld endSignals;
  CommandLine line = readCommandLine(argc, argv);
  if (line.exitStatus) return *line.exitStatus;
  if (principalClassName && *principalClassName != "UIApplication") {
    NSLog("UIApplication: unknown principal class %@; only UIApplication exists", *principalClassName);
    return kExitSoftware;
  }

  auto claimed = claimContainer(line);
  if (const int* status = std::get_if<int>(&claimed)) return *status;
  std::unique_ptr<ControlServer> server = std::move(std::get<std::unique_ptr<ControlServer>>(claimed));

  MainLoop loop;
  // A signal held back so far is handled now and ends the loop as soon as it runs.
  endSignals.release();
  raiseDescriptorLimit();

  UIApplicationDelegate* delegate = makeDelegate(delegateClassName);
  if (!delegate) return kExitSoftware;
  UIApplication& application = UIApplication::sharedApplication();
  launch(application, *delegate, line.url);

  server->serve(UIApplicationControlHandler(application, *delegate));
  NSLog("UIApplication: serving the control socket %@", server->socketPath());
  NSLog("UIApplication: ended by %@", loop.run());
  notifyWillTerminate();
  server.reset();
  return 0;
}
