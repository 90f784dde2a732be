#include "bundle_update/install/release_offer.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/foundation/text_escaping.h"
#include "platform/net/sha256.h"

namespace release_offer {

namespace {

using release::Release;

// A percentage or a bucket as people write it: "20", "0.5", "63.12".
std::string figureText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string joinedText(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + PrintableText(w);
  return text.empty() ? "no binary version" : text;
}

bool isFor(const Release& r, const std::string& binaryVersion) {
  for (const std::string& v : r.binaryVersions)
    if (v == binaryVersion) return true;
  return false;
}

// The newest of `releases` by release sequence, not by place, so that no order is assumed.
const Release* newestOf(const std::vector<const Release*>& releases) {
  const Release* newest = nullptr;
  for (const Release* r : releases)
    if (!newest || r->sequence > newest->sequence) newest = r;
  return newest;
}

}  // namespace

Result<double> bucket(std::string_view deviceId, std::string_view releaseId) {
  std::string text;
  text.reserve(deviceId.size() + 1 + releaseId.size());
  text.append(deviceId).append("\n").append(releaseId);
  unsigned char digest[net::kSha256Bytes];
  if (Status hashed = net::sha256(text.data(), text.size(), digest); !hashed.ok())
    return hashed.withContext("cannot place the device in the rollout of " + PrintableText(releaseId) + ": ");
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  // n / 100.0 is the double nearest the decimal bucket, as a rollout read from JSON is the double
  // nearest its decimal: the comparison is the one of the decimals.
  return static_cast<double>(n % 10000) / 100.0;
}

const char* reasonName(Reason reason) {
  switch (reason) {
    case Reason::offered:
      return "offered";
    case Reason::upToDate:
      return "up-to-date";
    case Reason::otherBinaryVersion:
      return "other-binary-version";
    case Reason::outsideRollout:
      return "outside-rollout";
    case Reason::failedHere:
      return "failed-here";
    case Reason::withdrawn:
      return "withdrawn";
    case Reason::needsNewerShell:
      return "needs-newer-shell";
    case Reason::noReleases:
      return "no-releases";
  }
  return "unknown";
}

Result<Decision> decide(const release::Manifest& manifest, const Device& device) {
  Decision d;
  if (manifest.releases.empty()) {
    d.reason = Reason::noReleases;
    d.message = "the channel " + PrintableText(manifest.channel) + " has no releases";
    return d;
  }

  std::vector<const Release*> all, forBinary;
  for (const Release& r : manifest.releases) {
    all.push_back(&r);
    if (isFor(r, device.binaryVersion)) forBinary.push_back(&r);
  }
  if (forBinary.empty()) {
    d.reason = Reason::otherBinaryVersion;
    d.newest = newestOf(all);
    d.message = "no release is for binary version " + PrintableText(device.binaryVersion) + "; the newest, " +
                PrintableText(d.newest->id) + ", is for " + joinedText(d.newest->binaryVersions);
    return d;
  }
  d.newest = newestOf(forBinary);

  std::map<const Release*, std::string> keys;
  for (const Release* r : forBinary) {
    Result<std::string> key = release::contentKey(*r);
    if (!key.ok()) return key.status();
    keys[r] = std::move(key).value();
  }
  auto failedHere = [&](const Release* r) { return device.failedContent.count(keys[r]) != 0; };

  if (device.runningContent)
    for (const Release* r : forBinary)
      if (keys[r] == *device.runningContent && (!d.running || r->sequence > d.running->sequence)) d.running = r;

  // Whether the device takes `r` as far as the rollout goes; its bucket, for the message, in `at`. The
  // release that runs needs no place in its rollout: the floor below keeps it.
  auto inRollout = [&](const Release* r, double& at) -> Result<bool> {
    if (device.rolloutOverride && *device.rolloutOverride == r->id) return true;
    if (r->paused) return false;
    Result<double> b = bucket(device.deviceId, r->id);
    if (!b.ok()) return b.status();
    at = *b;
    return at < r->rollout;
  };

  const Release* best = nullptr;
  double bestAt = -1;
  for (const Release* r : forBinary) {
    if (!r->usable() || r->withdrawn || failedHere(r)) continue;
    if (best && r->sequence <= best->sequence) continue;
    double at = -1;
    Result<bool> in = inRollout(r, at);
    if (!in.ok()) return in.status();
    if (*in) best = r, bestAt = at;
  }

  // A release that runs and stands keeps the device where it is: a paused or shrunk rollout above it,
  // or a newer one failing here, never sends it back to an older one.
  const Release* floor = d.running && !d.running->withdrawn && !failedHere(d.running) ? d.running : nullptr;
  if (floor && (!best || best->sequence < floor->sequence)) best = floor;

  if (best) {
    d.release = best;
    if (best == d.running || (device.runningContent && keys[best] == *device.runningContent)) {
      d.reason = Reason::upToDate;
      d.message = "this device runs " + PrintableText(best->id) + ", the newest release it takes";
      if (d.newest != best) d.message += "; the newest is " + PrintableText(d.newest->id);
    } else {
      d.reason = Reason::offered;
      if (device.rolloutOverride && *device.rolloutOverride == best->id)
        d.message = PrintableText(best->id) + " is offered by the rollout override";
      else
        d.message = PrintableText(best->id) + " is offered: it is at " + figureText(best->rollout) +
                    "% and this device is at " + figureText(bestAt);
    }
    return d;
  }

  // None is offered: the newest release says why.
  const Release* n = d.newest;
  const std::string id = PrintableText(n->id);
  if (n->withdrawn) {
    d.reason = Reason::withdrawn;
    d.message = id + " is withdrawn";
  } else if (failedHere(n)) {
    d.reason = Reason::failedHere;
    d.message = id + " failed on this device";
  } else if (!n->usable()) {
    d.reason = Reason::needsNewerShell;
    std::vector<std::string> unknown;
    for (const std::string& w : n->requires_)
      if (!release::knowsRequirement(w)) unknown.push_back(w);
    d.message = id + " requires " + joinedText(unknown) + ", which this shell does not know";
  } else {
    d.reason = Reason::outsideRollout;
    if (n->paused) {
      d.message = id + " is paused at " + figureText(n->rollout) + "% and this device does not run it";
    } else {
      Result<double> at = bucket(device.deviceId, n->id);
      if (!at.ok()) return at.status();
      d.message = id + " is at " + figureText(n->rollout) + "% and this device is at " + figureText(*at);
    }
  }
  // Here a release that runs is withdrawn or failed, or it would have kept the device where it is.
  if (d.running && d.running != n)
    d.message += "; " + PrintableText(d.running->id) + ", which runs, " +
                 (d.running->withdrawn ? "is withdrawn" : "failed on this device");
  return d;
}

}  // namespace release_offer
