// The built-in script application: the bundle the shell runs until another one is installed.
// It shows the update cycle: it reports which bundle runs, confirms that it works, and installs the
// bundle named by a link tavrel://install?bundle=NAME, then reloads into it.
const updates = tavrel.module("JsBundleUpdateModule");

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

tavrel.on("url", ({ url }) => {
  log("open url " + url);
  const match = /^tavrel:\/\/install\?bundle=([^&#]*)/.exec(url);
  if (match) install(decodeURIComponent(match[1]));
});

tavrel.registerComponent("Tavrel", (props) => {
  log("mounted with " + JSON.stringify(props));
  const launchURL = tavrel.launchOptions && tavrel.launchOptions.UIApplicationLaunchOptionsURLKey;
  if (launchURL) log("launched with url " + launchURL);
  reportAndConfirm().catch((error) => log("update state: " + describeError(error)));
});
