// The built-in script application: the bundle the shell runs until another one is installed.
// It shows the update cycle: it reports which bundle runs, confirms that it works, and installs the
// bundle named by a link tavrel://install?bundle=NAME, then reloads into it. Given a link
// tavrel://update?manifest=URL it asks URL (a latest.json written by tavrel-device publish) which
// bundle to take, downloads and verifies it with BundleDownloadModule, installs it and reloads.
// Given tavrel://sync?url=FOLDER&channel=C it follows the channel C of signed releases published in
// FOLDER (tavrel-device publish --channel) with ReleaseUpdatesModule: the release offered is
// downloaded, verified and installed, applied at once when it is mandatory, else at the next start.
const updates = tavrel.module("JsBundleUpdateModule");
const downloads = tavrel.module("BundleDownloadModule");
const releases = tavrel.module("ReleaseUpdatesModule");

function log(text) {
  console.log("app: " + text);
}

function describeError(error) {
  return error.code ? error.code + error.message : String(error);
}

async function reportAndConfirm() {
  log("binary version " + updates.getBinaryVersion());
  log("current bundle " + (await updates.getCurrent()));
  log("failed bundle " + (await updates.getCurrentFailed()));
  await updates.markCurrentWorking();
  log("confirmed that this bundle works");
  const situation = await releases.situation();
  if (situation.running) log("release " + situation.running + (situation.firstStart ? " (its first start)" : ""));
  if (situation.pending) log("release " + situation.pending + " runs at the next start");
  if (situation.rolledBackFrom) log("rolled back from release " + situation.rolledBackFrom);
}

async function install(name) {
  try {
    await updates.setNewBundle(name);
    log("installed " + name);
    log("reload " + (await updates.reloadApp()));
  } catch (error) {
    log("install of " + name + " failed: " + describeError(error));
  }
}

async function update(manifestURL) {
  try {
    const response = await fetch(manifestURL);
    if (!response.ok) throw new Error("the manifest " + manifestURL + " answered " + response.status);
    const latest = await response.json();
    log("update: " + latest.name + " is published, " + latest.size + " bytes");
    const base = manifestURL.slice(0, manifestURL.lastIndexOf("/") + 1);
    const installed = await downloads.download({
      url: /^https?:/.test(latest.url) ? latest.url : base + latest.url,
      name: latest.name,
      sha256: latest.sha256,
      signature: latest.signature || undefined,
      allowHTTP: true,
      // The manifest's size, when it gives one, bounds the download: a longer file is refused.
      maxBytes: Number.isSafeInteger(latest.size) && latest.size > 0 ? latest.size : undefined,
      // The published file is wanted under its name, over an earlier download of it.
      replace: true,
    });
    log("update: verified " + installed.name + (installed.signatureChecked ? " (signature checked)" : " (hash checked)"));
    await install(installed.name);
  } catch (error) {
    log("update refused: " + (error.code ? error.code + " " + error.message : String(error)));
  }
}

async function sync(url, channel) {
  try {
    const synced = await releases.sync({ url, channel, allowHTTP: true, force: true });
    const check = synced.check;
    const release = check.release ? check.release.id : check.newest ? check.newest.id : "none";
    if (!synced.installed) {
      log("sync: " + check.reason + " (" + check.message + ")");
    } else {
      log(
        "sync: installed " + release + " as " + synced.folder + ", " + synced.downloaded + " bytes fetched" +
          (synced.reused ? ", reused what this device holds" : "") +
          (synced.applied ? "; applying it now" : "; it runs at the next start"),
      );
    }
  } catch (error) {
    log("sync failed: " + describeError(error));
  }
}

tavrel.on("releaseState", ({ stage, channel }) => log("sync: " + stage + " " + channel));

let lastShown = -1;
tavrel.on("downloadProgress", ({ name, bytes, total }) => {
  const percent = total ? Math.floor((bytes * 100) / total) : -1;
  if (percent !== -1 && percent < lastShown + 25 && bytes !== total) return;
  lastShown = bytes === total ? -1 : percent;
  log("update: " + name + " " + bytes + (total ? " of " + total : "") + " bytes");
});

tavrel.on("url", ({ url }) => {
  log("open url " + url);
  const match = /^tavrel:\/\/install\?bundle=([^&#]*)/.exec(url);
  if (match) install(decodeURIComponent(match[1]));
  const manifest = /^tavrel:\/\/update\?manifest=(.*)$/.exec(url);
  if (manifest) update(decodeURIComponent(manifest[1]));
  const channel = /^tavrel:\/\/sync\?url=([^&#]*)&channel=([^&#]*)/.exec(url);
  if (channel) sync(decodeURIComponent(channel[1]), decodeURIComponent(channel[2]));
});

tavrel.registerComponent("Tavrel", (props) => {
  log("mounted with " + JSON.stringify(props));
  const launchURL = tavrel.launchOptions && tavrel.launchOptions.UIApplicationLaunchOptionsURLKey;
  if (launchURL) log("launched with url " + launchURL);
  reportAndConfirm().catch((error) => log("update state: " + describeError(error)));
});
