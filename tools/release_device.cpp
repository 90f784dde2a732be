// The device's side of releases for a developer: tavrel-device check-release asks a channel what this
// container's device would be offered, and why, through the same flow as the script module
// (release_sync.h); release-override puts this device into one release whatever its rollout bucket.
#include <glib.h>

#include <cstdio>

#include "bundle_update/install/release_state.h"
#include "bundle_update/install/release_sync.h"
#include "bundle_update/record/bundle_record.h"
#include "bundle_update/record/start_history.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/text_escaping.h"
#include "tools/json_text.h"
#include "tools/subcommands.h"

namespace device_tool {

namespace {

// The bundle name the next start runs, as the record and the history decide it.
std::string nextRunning() {
  // A record that cannot be read counts as a start of the built-in bundle; the error itself is not
  // reported.
  Result<bundle_record::Record> record = bundle_record::read();
  if (!record.ok()) return bundle_record::builtInName();
  bundle_record::Choice choice = bundle_record::decide(*record, start_history::past(start_history::readRecent(), true));
  // The built-in bundle wins when the choice says so, and it also stands in for a choice that
  // carries no name.
  return choice.runsBuiltIn() ? bundle_record::builtInName() : choice.name.value_or(bundle_record::builtInName());
}

// Without a release the answer is a default-made Json value, so "release" and "newest" are set in
// the answer either way.
Json releaseJson(const std::optional<release::Release>& r) {
  if (!r) return Json();
  return Json::object()
      .set("id", r->id)
      .set("sequence", r->sequence)
      .set("builtIn", r->isBuiltIn())
      .set("rollout", r->rollout)
      .set("mandatory", r->mandatory)
      .set("size", r->size())
      .set("notes", r->notes);
}

}  // namespace

// Runs one asynchronous check to its end on a main loop of its own, then prints the outcome. A
// release that is not offered is still a successful run: the reason is in the text or the JSON,
// and the exit status reports failures of the check itself.
Exit runCheckRelease(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  if (invocation.operands.size() != 1) return usageError("check-release takes the published folder's URL", self);
  std::optional<std::string> channel = invocation.value("--channel");
  if (!channel) return usageError("check-release needs --channel C", self);
  if (Status ok = release::checkChannelName(*channel); !ok.ok()) return usageError(ok.message(), self);
  // The package's keys, as the shell reads them.
  NSBundle::setMainBundlePath(tavrelPackagePath());
  release_sync::Options options;
  options.url = invocation.operands[0];
  options.channel = *channel;
  options.allowHTTP = invocation.has("--allow-http");
  options.force = true;
  options.retries = 0;
  // The check is told which bundle the next start would run, and the same name is printed below as
  // runningBundle.
  options.running = nextRunning();

  // Stays empty until the callback has run, which is how the code below knows whether it still has
  // to wait.
  std::optional<Result<release_sync::Check>> result;
  GMainLoop* loop = g_main_loop_new(nullptr, false);
  // The callback holds `result` and `loop` by reference; both outlive the loop's run, and
  // `operation` stays in scope until the function returns.
  auto operation = release_sync::check(options, [&](const Result<release_sync::Check>& c) {
    result = c;
    g_main_loop_quit(loop);
  });
  // The callback may already have run inside check. Its quit would then have come before the loop
  // started and be lost, and running the loop now would wait for ever.
  if (!result) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (!result->ok()) {
    const Status& failure = result->status();
    // Missing keys count as missing input and a failure of the local state as an I/O error; any
    // other code means that the channel could not be asked.
    int status = failure.code() == release_sync::kNoKeys  ? kExitNoInput
                 : failure.code() == release_sync::kState ? kExitIOError
                                                          : kExitUnavailable;
    return fail(status, failure.withContext(failure.code() + ": "));
  }
  // The first star opens the optional, the second the Result, whose failure was dealt with above.
  const release_sync::Check& c = **result;
  if (invocation.has("--json")) {
    std::fputs(jsonAnswer()
                   .set("channel", *channel)
                   .set("reason", c.reason)
                   .set("message", c.message)
                   .set("code", c.code)
                   .set("running", c.running)
                   .set("runningBundle", options.running)
                   .set("release", releaseJson(c.release))
                   .set("newest", releaseJson(c.newest))
                   .set("sequence", c.sequence)
                   .set("bytes", c.downloadBytes)
                   .set("unchanged", c.unchanged)
                   .text()
                   .c_str(),
               stdout);
    return kExitOK;
  }
  std::printf("Channel %s (manifest sequence %lld%s): %s\n  %s\n", PrintableText(*channel).c_str(),
              static_cast<long long>(c.sequence), c.unchanged ? ", unchanged since the last check" : "",
              c.reason.c_str(), PrintableText(c.message).c_str());
  std::printf("  The next start runs %s%s.\n", PrintableText(options.running).c_str(),
              c.running ? (", release " + PrintableText(*c.running)).c_str() : "");
  // `release` is read here without a test, so this relies on the check giving one together with
  // the reason "offered".
  if (c.reason == "offered")
    std::printf("  A sync would install %s (%s to fetch).\n", PrintableText(c.release->id).c_str(),
                sizeText(c.downloadBytes).c_str());
  return kExitOK;
}

Exit runReleaseOverride(const Invocation& invocation) {
  const char* self = invocation.subcommand;
  bool clear = invocation.has("--clear");
  // Exactly one of the two forms must be given. With neither, false == false refuses; with --clear
  // and one id, true == true refuses. --clear with two operands gets past the first test (true ==
  // false), which is why the count is tested as well.
  if (clear == (invocation.operands.size() == 1) || invocation.operands.size() > 1)
    return usageError("release-override takes a RELEASE id or --clear", self);
  std::optional<std::string> id;
  if (!clear) {
    if (Status ok = release::checkReleaseId(invocation.operands[0]); !ok.ok()) return usageError(ok.message(), self);
    id = invocation.operands[0];
  }
  // nullopt, as --clear leaves it, takes the override away.
  if (Status set = release_state::setRolloutOverride(id); !set.ok()) return fail(kExitIOError, set.message());
  if (invocation.has("--json")) {
    std::fputs(jsonAnswer().set("override", id).text().c_str(), stdout);
    return kExitOK;
  }
  if (id)
    std::printf(
        "This device now takes the release %s at its next check, whatever its rollout (until\n"
        "release-override --clear). It is still never offered withdrawn, failed or older releases.\n",
        PrintableText(*id).c_str());
  else
    std::printf("This device takes releases by its rollout bucket again.\n");
  return kExitOK;
}

}  // namespace device_tool
