// tavrel-device install-bundle URL NAME --sha256 HEX: downloads a bundle and installs it under NAME,
// through the same code as the script module (bundle_install.h), with a progress line on a terminal.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <variant>

#include "bundle_update/install/bundle_install.h"
#include "bundle_update/record/bundle_record.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/net/http_client.h"
#include "tools/json_text.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

constexpr int kExitDataError = 65;  // the file is not the one published: hash, signature, size

int statusFor(const std::string& code) {
  using namespace bundle_install;
  for (const char* c : {kBadArgument, kBadName, kBadURL, kInsecureURL})
    if (code == c) return kExitUsage;
  if (code == kBundleInUse) return kExitRefused;
  if (code == kExists) return kExitExists;
  if (code == kBusy) return kExitTryLater;
  for (const char* c : {kHashMismatch, kSignatureMissing, kSignatureInvalid, kTooLarge, kKeyUnusable})
    if (code == c) return kExitDataError;
  for (const char* c : {kIO, kNoSpace, kRecordUnreadable})
    if (code == c) return kExitIOError;
  return kExitUnavailable;  // the server or the network
}

void showProgress(const bundle_install::Progress& p, const std::string& name) {
  if (p.total && *p.total > 0)
    std::fprintf(stderr, "\r\033[Kdownloading %s: %s of %s (%d%%)", name.c_str(), sizeText(p.bytes).c_str(),
                 sizeText(*p.total).c_str(), int(p.bytes * 100 / *p.total));
  else
    std::fprintf(stderr, "\r\033[Kdownloading %s: %s", name.c_str(), sizeText(p.bytes).c_str());
  std::fflush(stderr);
}

}  // namespace

bool isDownloadSource(const std::string& operand) {
  std::string scheme = http::schemeOf(operand);
  return scheme == "http" || scheme == "https";
}

namespace {

// A positive whole number under `flag`: nullopt without the flag, false when it is something else.
bool positiveNumber(const Invocation& invocation, const char* flag, std::optional<uint64_t>& out) {
  std::optional<std::string> text = invocation.value(flag);
  if (!text) return true;
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text->c_str(), 10, 1, G_MAXINT64, &number, nullptr)) return false;
  out = number;
  return true;
}

// The download's options with curl's limits: --max-time MS, --speed-limit BYTES over --speed-time MS.
std::variant<bundle_install::Options, Exit> limitsOf(const Invocation& invocation, bundle_install::Options options) {
  const char* self = invocation.subcommand;
  std::optional<uint64_t> maxTime, speedLimit, speedTime;
  if (!positiveNumber(invocation, "--max-time", maxTime))
    return usageError("--max-time takes a number of milliseconds", self);
  if (!positiveNumber(invocation, "--speed-limit", speedLimit))
    return usageError("--speed-limit takes a number of bytes a second", self);
  if (!positiveNumber(invocation, "--speed-time", speedTime))
    return usageError("--speed-time takes a number of milliseconds", self);
  if (speedTime && !speedLimit) return usageError("--speed-time needs --speed-limit", self);
  if (maxTime) options.deadline = std::chrono::milliseconds(*maxTime);
  if (speedLimit) {
    options.minimumRate = http::MinimumRate{*speedLimit};
    if (speedTime) options.minimumRate->during = std::chrono::milliseconds(*speedTime);
  }
  return options;
}

// The download's options from the command line, or the usage error's exit status.
std::variant<bundle_install::Options, Exit> readOptions(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 2) return usageError("install-bundle takes a URL and a bundle NAME", self);
  std::optional<std::string> sha256 = invocation.value("--sha256");
  if (!sha256) return usageError("install-bundle URL NAME needs --sha256 HEX, the file's SHA-256", self);
  bundle_install::Options options;
  options.url = invocation.operands[0];
  options.name = invocation.operands[1];
  options.sha256 = *sha256;
  options.signature = invocation.value("--signature");
  options.allowHTTP = invocation.has("--allow-http");
  // A person's --replace: any folder the record does not name.
  if (invocation.has("--replace")) options.replace = bundle_installer::Replace::any;
  std::optional<uint64_t> timeout;
  if (!positiveNumber(invocation, "--timeout", timeout))
    return usageError("--timeout takes a number of milliseconds", self);
  if (timeout) options.timeout = std::chrono::milliseconds(*timeout);
  return limitsOf(invocation, options);
}

// Whether a bundle folder of that name is there already (a name that forms no location has none).
bool isInstalled(const std::string& name) {
  // The key is the package's, as the shell would read it.
  NSBundle::setMainBundlePath(tavrelPackagePath());
  std::optional<NSURL> location = bundle_record::locationForName(name);
  std::optional<std::string> file = location ? location->path() : std::nullopt;
  std::error_code error;
  return file && bundle_record::checkName(name).ok() && name != bundle_record::builtInName() &&
         std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(*file).parent_path(), error));
}

// Runs the download and install on a main loop of its own until it ends, with a progress line on a
// terminal.
Result<bundle_install::Installed> downloadAndInstall(const bundle_install::Options& options, bool terminal) {
  const std::string name = options.name;
  bool shown = false;
  std::optional<Result<bundle_install::Installed>> result;
  GMainLoop* loop = g_main_loop_new(nullptr, false);
  auto download = bundle_install::start(
      options,
      [&](const bundle_install::Progress& p) {
        if (!terminal) return;
        showProgress(p, PrintableText(name));
        shown = true;
      },
      [&](const Result<bundle_install::Installed>& r) {
        result = r;
        g_main_loop_quit(loop);
      });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (shown) std::fputc('\n', stderr);
  return *result;
}

Exit reportInstalled(const bundle_install::Installed& installed, const std::string& name, bool json) {
  std::string link = installLink(name);
  if (json) {
    std::fputs(jsonAnswer()
                   .set("installed", true)
                   .set("path", installed.path)
                   .set("replaced", installed.replaced)
                   .set("size", installed.bytes)
                   .set("sha256", installed.sha256)
                   .set("signatureChecked", installed.signatureChecked)
                   .set("resumedFrom", installed.resumedFrom)
                   .set("link", link)
                   .text()
                   .c_str(),
               stdout);
    return kExitOK;
  }
  std::string resumed = installed.resumedFrom ? ", resumed from byte " + std::to_string(installed.resumedFrom) : "";
  std::printf("%s bundle \"%s\" at %s (%s, sha256 %s%s%s).\n", installed.replaced ? "Replaced" : "Installed",
              PrintableText(name).c_str(), PrintableText(installed.path).c_str(), sizeText(installed.bytes).c_str(),
              installed.sha256.c_str(), installed.signatureChecked ? ", signature verified" : "", resumed.c_str());
  std::printf(
      "The record is unchanged: installing it is the script application's decision. The built-in\n"
      "application installs it and reloads when it receives the link\n  %s\n",
      link.c_str());
  return kExitOK;
}

}  // namespace

Exit runInstallBundleURL(const Invocation& invocation) {
  std::variant<bundle_install::Options, Exit> read = readOptions(invocation);
  if (const Exit* ended = std::get_if<Exit>(&read)) return *ended;
  const bundle_install::Options& options = std::get<bundle_install::Options>(read);
  const std::string& name = options.name;
  const bool json = invocation.has("--json");
  if (isInstalled(name) && !invocation.has("--replace"))
    return fail(kExitExists, "a bundle \"" + PrintableText(name) + "\" is already installed; --replace replaces it");

  Result<bundle_install::Installed> result = downloadAndInstall(options, isatty(STDERR_FILENO) && !json);
  if (!result.ok()) {
    const Status& failure = result.status();
    return fail(statusFor(failure.code()), failure.withContext(failure.code() + ": ", "; nothing installed"));
  }
  return reportInstalled(*result, name, json);
}

}  // namespace device_tool
