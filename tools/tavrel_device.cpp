// tavrel-device: plays the operating system towards a running shell, and lets a developer see and
// drive the update cycle of the current application container: what the next start runs and why,
// putting bundles in place, resetting the record, following the log.
//
// A new subcommand is one entry in kSubcommands: its name, its arguments and flags, its help, its
// exit statuses, and a function that gets the parsed command line and returns the exit status.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/control/control_socket.h"
#include "platform/foundation/ns_path_utilities.h"
#include "tools/subcommands.h"

namespace {

using namespace device_tool;

// Turns one command line into one call of a subcommand's function, with a constant table as the
// single source for parsing and help. The main function drops the program name and hands the
// arguments to runCommandLine, which answers help and version requests itself, finds the row whose
// name matches, sorts the remaining arguments into an Invocation by that row's flag list, and
// calls the row's function. The overview and each subcommand's help are printed from the same
// rows. Nothing is kept between steps except the constant table and the argument list, and a
// handler runs only after the whole line has parsed.
struct Subcommand {
  // Compared with the first argument as a whole, so it has to differ from the names of the other
  // rows: the search ends at the first match. It is also copied into the Invocation and handed to
  // usageError.
  const char* name;
  // Has to be a string, never a null pointer, because usageLine reads its first character; a
  // subcommand without arguments gives "". It is text for the reader only: the parser goes by the
  // flags member, so an option added here has to be added there too.
  const char* synopsis;            // the arguments, as the usage line shows them
  // Printed behind the usage line in the overview's table, with the line break added there, so it
  // carries none of its own.
  const char* summary;             // one line for the overview
  // May hold the markers %JSON% and %RELEASE%, which printSubcommandHelp replaces by the shared
  // passages. The text is printed as an argument of printf and not as its format, so any other
  // percent sign in it comes out as it stands.
  const char* help;                // the rest of the subcommand's --help
  // Printed as the last part of the help with nothing behind it, so its last line needs its own
  // line break. Markers are not replaced in here.
  const char* exitStatus;          // the statuses it ends with, as the help lists them
  // The spelling decides how the parser treats an option. "--json" is a switch without a value,
  // "--channel=" takes one value, and "--binary-version=..." takes one value each time it is given
  // and keeps all of them. An option in no such form is refused with a usage error before the
  // handler runs.
  std::vector<const char*> flags;  // the flags it accepts besides --help ("--flag=..." may be repeated)
  // Gets the options already checked against the flags member, but nothing else: how many operands
  // there are, whether options go together and whether a value makes sense is left to this
  // function. What it returns becomes the result of runCommandLine.
  Exit (*run)(const Invocation& invocation);
};

// Shared by open-url and continue-activity. The rows hold the pointer itself, since the text fills
// the whole exitStatus member; a change here shows in the help of both.
constexpr const char* kEventStatus =
    "  0   the shell answered\n"
    "  64  usage error\n"
    "  65  the shell replied with an error\n"
    "  69  no shell runs for this container (or it did not answer)\n";

// The same list as kEventStatus but for 69, which here has one more cause: an answer that arrives
// but cannot be read as a mask and names. That is why orientations does not share the other text.
constexpr const char* kOrientationsStatus =
    "  0   the shell answered\n"
    "  64  usage error\n"
    "  65  the shell replied with an error\n"
    "  69  no shell runs for this container (or it did not answer), or its answer is not a mask and names\n";

// Put in place of %JSON% in the help of status, releases and history. Those rows go straight on
// with their list of members behind the marker, which is what "below" refers to, so this text has
// to end with a line break or the first member would land on its last line. It states a promise to
// scripts that read the output: members may be added freely, while a changed or dropped one raises
// the version.
const char* kJsonHelp =
    "With --json the same facts are printed as one JSON object, in a layout that stays the same:\n"
    "two blanks of indentation per level, one member per line, `\"key\": value`, members in the order\n"
    "below. An absent value is null. The first member, version, is the layout's version, 1 (a member\n"
    "that changes its meaning or goes away raises it; new members do not). A run that fails prints\n"
    "{version, error: {code, status, message}} instead: code a word for the exit status (usage,\n"
    "io-error, ...), status the exit status, message what standard error says.\n";

// Shared by the commands that change a channel (publish-built-in, promote, rollout, withdraw,
// rollback, refresh) and by keys, which is why 75 speaks of the key list as well. The publish row
// has a list of its own, because without --channel it ends with fewer statuses, and so has
// releases, which only reads.
constexpr const char* kReleaseStatus =
    "  0   done (or nothing to do, as it says)\n"
    "  64  usage error: the arguments, a channel or release id that cannot be, an encrypted key without\n"
    "      --password-file\n"
    "  65  the folder holds something that is not what it should be: a document that does not parse or\n"
    "      whose signature fails, a link or special file where a published file belongs\n"
    "  66  FILE, a key or the password file cannot be read (or the password is wrong), or the channel or\n"
    "      the release is not there\n"
    "  73  the release id is taken: by other files in any channel, or by this release in the channel\n"
    "  74  the files could not be written\n"
    "  75  the channel (or the key list) changed since this command read it; nothing was written: run the\n"
    "      command again\n"
    "  77  refused: the channel is signed by another key than K (and none of keys.signed), K is revoked,\n"
    "      or the release is withdrawn\n";

// Put in place of %RELEASE% in the help of publish and of the six other commands that write a
// channel's manifest. The keys row does not use it, since that command writes keys.signed and
// describes its own output. The order given here, files first and manifest last, is what lets a
// device that reads a manifest find the files it names.
constexpr const char* kReleaseFolderHelp =
    "The folder DIR, which any static web server may serve, holds files/<sha256> (every file of every\n"
    "release, under its hash, shared by all channels; beside it its zstd form <sha256>.zst and patches\n"
    "to it <sha256>.from-<base>.zst), keys.signed (the key list) and\n"
    "channels/<channel>.signed (each channel's manifest: a minisign signature, then the JSON it signs).\n"
    "Files go in first, the manifest last, each whole (a temporary synced and renamed into place); a\n"
    "link or special file where a published file belongs is refused. The channel is read first and must\n"
    "be signed by K or a key of keys.signed; it is written under a lock on DIR/.publish.lock only if it\n"
    "is still as read (else 75, nothing written). Every write signs the manifest anew with the next\n"
    "sequence and an expiry --expires-in DAYS days ahead; without it, 30 days or the later expiry the\n"
    "channel had (refresh: 30 days). K is a minisign secret key file\n"
    "(make-release-key, or minisign -G); an encrypted one needs --password-file FILE, whose first line\n"
    "is its password (never an argument: others see those). --json prints {version, done, channel,\n"
    "document, sequence, expires, releases: [as releases --json gives them]}, or {version, error}.\n";

// The order of the rows is the order of the overview, and the search goes through them from the
// top. Each row fills the members of Subcommand by position; neighbouring string literals without
// a comma between them are one member. The install-bundle and publish rows each cover two forms of
// the command with one flag list, so the parser lets the options of either form through and
// runInstallBundle and runPublish receive both. That is why runInstallBundleURL and
// runPublishRelease have no row here.
const Subcommand kSubcommands[] = {
    {"open-url",
     "URL",
     "open a URL in the running shell",
     "Hands URL to the shell as the operating system's open-URL event and prints the application's\n"
     "answer, true or false.\n",
     kEventStatus,
     {},
     runOpenURL},
    {"continue-activity",
     "TYPE [URL]",
     "continue a user activity in the running shell",
     "Hands a user activity of TYPE, with URL as its web page, to the shell and prints the\n"
     "application's answer, true or false, and on the next line what became of the activity. TYPE\n"
     "browsing-web stands for NSUserActivityTypeBrowsingWeb; any other TYPE is passed as it is. The\n"
     "shell hands a web-browsing activity with a URL to the scripts as the event \"url\" with that URL;\n"
     "it answers true for every other activity too, which reaches no script.\n",
     kEventStatus,
     {},
     runContinueActivity},
    {"orientations",
     "",
     "ask which interface orientations the running shell supports",
     "Asks the shell for the orientations its window supports now and prints their names and the mask,\n"
     "e.g. \"portrait,landscape-left (mask 18)\".\n",
     kOrientationsStatus,
     {},
     runOrientations},
    {"status",
     "[--sizes] [--json]",
     "what the next start runs, and why",
     "Reads the bundle record (the settings store \"bundleSettings\") without changing it, also while\n"
     "a shell runs, and prints: the container, the store, whether a shell runs for the container, the\n"
     "record's four values, its state in words (first launch; working; on trial, start n of 2; failed,\n"
     "the old bundle runs instead), the bundle the next start runs with the reason, its location and\n"
     "whether that file exists, the bundles in Documents/bundles/, and the last starts from the start\n"
     "history (tavrel-device history). For a failed bundle it prints the reason and the position of\n"
     "its last fatal end; for a running shell, the start it runs.\n"
     "\n"
     "With --sizes each bundle's size is measured and shown too; that walks every bundle folder,\n"
     "which takes long with many of them, so by default the sizes are left out, and the list says so.\n"
     "\n"
     "The choice is the shell's own: a record of another binary version, or none, is reset and the\n"
     "built-in bundle runs; a current bundle whose retry is above 1 has failed and the old one runs;\n"
     "otherwise the current one does, and its start is counted; a store that takes no write cannot\n"
     "count it, so the old bundle runs instead. A store that cannot be read now is neither reset nor\n"
     "counted, and the built-in bundle runs. A name that forms no location gives none: at a reload the\n"
     "shell keeps the bundle it runs, at the first start it ends through its fatal path.\n"
     "\n"
     "The built-in bundle is main.jsbundle in the package Tavrel.app beside this tool (or in\n"
     "<prefix>/Tavrel.app for a tool installed in <prefix>/bin).\n"
     "\n"
     "%JSON%"
     "  container      the application container's path\n"
     "  shell          {running: true/false (null: unknown), pid}\n"
     "  store          {path, exists, readable, writable, error}\n"
     "  record         {binaryVersion, current, old, retry} as the shell reads them\n"
     "  state          \"first-launch\", \"unreadable\", \"working\", \"on-trial\", \"failed\" or\n"
     "                 \"last-resort\"\n"
     "  stateText      the state in words, as the text output gives it\n"
     "  trial          {counted: starts counted so far, of: 2} while on trial, else null\n"
     "  crashRules     what the history says: {historyKnown, historyError, currentStreak, currentLimit,\n"
     "                 oldStreak, oldLimit, builtInFailed, failedByStreak, noneKnownToWork, recentFailed,\n"
     "                 recent}: failed starts in a row of the current and the old bundle, and of the\n"
     "                 newest starts\n"
     "  next           {resets: the next start resets the record, runs: \"built-in\", \"current\" or\n"
     "                 \"old\", bundle: the name, builtIn, because: the reason in words, location: the\n"
     "                 file URL or null, path, exists: the file is there, problem: what happens instead}\n"
     "  bundlesFolder  Documents/bundles/ of the container\n"
     "  bundlesError   why the folder could not be listed, or null\n"
     "  sizes          true when the sizes were measured (--sizes); without it every size is null\n"
     "  bundles        [{name, folder, size in bytes, hasBundleFile, current, old, next}] by name\n"
     "  leftovers      [names] left by interrupted runs of install-bundle or remove-bundle\n"
     "  running        the start the running shell runs, as history --json gives a start, or null\n"
     "  failure        {current, old}: the last fatal end of the failed current bundle, and of the old\n"
     "                 one when it failed in its place too (the built-in bundle then runs), or null\n"
     "  lastStarts     [the last five starts, as history --json gives them]\n"
     "  historyError   why part of the start history could not be read, or null\n",
     "  0   printed\n"
     "  64  usage error\n",
     {"--sizes", "--json"},
     runStatus},
    {"install-bundle",
     "[--replace] [--json] DIR NAME | URL NAME --sha256 HEX [--signature SIG] [--allow-http] [--timeout MS] "
     "[--max-time MS] [--speed-limit BYTES [--speed-time MS]]",
     "copy a bundle folder, or download a bundle, into Documents/bundles/NAME",
     "Copies the folder DIR, which must hold index.ios.bundle, to Documents/bundles/NAME/ of the\n"
     "container, through the installer the application's downloads use. The copy is made in the\n"
     "container's private staging folder Library/Staging/ (never in Documents/bundles/), each file and\n"
     "folder written to disk, and then renamed to NAME: a start never finds half a bundle under its\n"
     "name. What an interrupted run left behind is removed first. Another install or removal of NAME\n"
     "is waited for.\n"
     "\n"
     "NAME must be exactly one path component of at most 255 bytes (not empty, \".\" or \"..\", no \"/\"\n"
     "or control character), and not \"default\", the built-in bundle; every other name is free, and\n"
     "names are used exactly as given, never normalised. An installed NAME is refused unless --replace\n"
     "is given; then the new folder takes its place in one exchange and the old one is removed, also a\n"
     "folder the application unpacked itself. The current and the old bundle, as the record holds them,\n"
     "are never replaced: the record is read again under its write lock at the rename, so an install\n"
     "that the application makes meanwhile stops the replace. A start could run them, and new files\n"
     "under a confirmed name would inherit its working mark. Install them under a new name instead.\n"
     "\n"
     "The record is not touched: making NAME the current bundle is the script application's decision.\n"
     "The tool prints the link that makes the built-in application install it,\n"
     "tavrel://install?bundle=NAME with NAME percent-encoded. With --json it prints {version, installed,\n"
     "path, replaced, files, size, link, removedLeftovers, warning}, or {version, error} (see status --help).\n"
     "\n"
     "With an http: or https: URL in place of DIR, the file at URL is downloaded as the application\n"
     "does it (the same code): streamed into the staging folder, checked against --sha256 HEX\n"
     "(the file's SHA-256, required) and, when the package holds update-key.pub, against --signature\n"
     "SIG (base64, as publish writes it; required then, and http: is refused unless --allow-http),\n"
     "synced and renamed into place as NAME/index.ios.bundle. A progress line shows on a terminal.\n"
     "--timeout MS ends a download that receives nothing for MS milliseconds (30000), --max-time MS\n"
     "one that takes longer than MS milliseconds in all, --speed-limit BYTES one that receives fewer\n"
     "than BYTES bytes a second over --speed-time MS milliseconds (30000), as curl's; each with\n"
     "E_TIMEOUT. With --json it\n"
     "prints {version, installed, path, replaced, size, sha256, signatureChecked, link}, or {version,\n"
     "error} whose message begins with the download's code (E_HASH_MISMATCH, ...). Besides the\n"
     "statuses below: 65 the file is not the published one (hash, signature, size) or update-key.pub is\n"
     "something other than a regular file of at most 4 KiB (E_KEY_UNUSABLE), 69 the server or\n"
     "the network failed, 75 another download of NAME is under way.\n",
     "  0   installed\n"
     "  64  usage error; a NAME that forms no location (longer than 255 bytes among them) or is\n"
     "      \"default\"; a DIR that holds the bundles folder\n"
     "  66  DIR is not a folder that holds index.ios.bundle, or it holds a symbolic link or a special\n"
     "      file (install-bundle copies regular files and folders only)\n"
     "  73  NAME is installed already and --replace was not given\n"
     "  74  the copy could not be made or put in place (a file system without an atomic exchange\n"
     "      replaces nothing), or the record could not be read; nothing was installed\n"
     "  77  --replace: the record names NAME as the current or the old bundle, also when it came to\n"
     "      name it while the copy was made\n",
     {"--replace", "--json", "--sha256=", "--signature=", "--timeout=", "--allow-http",
      "--max-time=", "--speed-limit=", "--speed-time="},
     runInstallBundle},
    {"make-key",
     "DIR",
     "make a key pair for signing updates",
     "Makes an Ed25519 key pair in DIR: update-key, the secret key (mode 0600, never printed), and\n"
     "update-key.pub, the public key. Put update-key.pub beside main.jsbundle in the application\n"
     "package: from then on the application installs only downloads signed with the secret key.\n"
     "Changing keys needs no rebuild, only the new file in the package.\n",
     "  0   made\n"
     "  64  usage error\n"
     "  73  DIR holds a key pair already\n"
     "  74  the files could not be written\n",
     {},
     runMakeKey},
    {"publish",
     "[--key SECRET] FILE NAME DIR | FILE|FOLDER RELEASE DIR --channel C --key K [--rollout P] [--mandatory] "
     "[--binary-version V]... [--notes TEXT] [--zstd-level N] [--patch-from R] [--expires-in DAYS] "
     "[--password-file FILE] [--json]",
     "hash and sign a bundle, and write what a web server publishes",
     "Writes into DIR, for any static web server to serve: NAME.jsbundle (a copy of FILE),\n"
     "NAME.jsbundle.sha256 (its SHA-256, as sha256sum -c reads it), with --key the secret key made by\n"
     "make-key NAME.jsbundle.sig (the base64 Ed25519 signature of the SHA-256's 32 bytes), and last\n"
     "latest.json, the manifest an application asks for: {name, url (relative to the manifest),\n"
     "sha256, signature, size}. Each file is replaced in one rename.\n"
     "\n"
     "With --channel C it publishes FILE (the release's index.ios.bundle) as the release RELEASE of\n"
     "channel C instead, signed with the minisign key K: the file into files/<sha256>, then the manifest\n"
     "with the release at the channel's next release sequence, for the binary versions V (default this\n"
     "tool's package's), taken by P percent of their devices (default 100), installed at once with\n"
     "--mandatory, with the notes TEXT. A RELEASE that any channel of DIR has with other files is\n"
     "refused, and so is one this channel has already (rollout and promote change and move it).\n"
     "In place of FILE a bundle FOLDER, with index.ios.bundle at its top: every regular file under it\n"
     "is a file of the release under its path there (the release then requires \"assets\", which older\n"
     "shells skip). A link, FIFO, socket or device in it, a name a device cannot lay out, no\n"
     "index.ios.bundle, or a file that changes while it is read is refused, with nothing written. Each\n"
     "file also gets its zstd form, files/<sha256>.zst, at level N (1 to 19, default 19), when that is\n"
     "smaller than the file. And each file gets patches, files/<sha256>.from-<base>.zst, from the files a\n"
     "device may hold: the file at its path in each of the channel's last R releases (--patch-from R,\n"
     "0 to 16, default 3; 0 makes no patches at all) that are not withdrawn and share a binary version\n"
     "with it, and for index.ios.bundle the built-in bundles of its binary versions that\n"
     "publish-built-in put into files/. A patch is a zstd frame at level N with the base as its prefix\n"
     "(zstd -d --patch-from=BASE applies it), made only when base and file together are 128 MiB at most,\n"
     "checked by applying it, and kept only when it is smaller than the file's zstd form (or the file):\n"
     "16 at most, the smallest. A shell that does not know patches fetches the file or its zstd form.\n"
     "Long work says how far it has come on standard error.\n"
     "\n"
     "%RELEASE%",
     "  0   published\n"
     "  64  usage error, or a NAME that forms no location\n"
     "  66  FILE or the secret key cannot be read (the key must be a regular file, not a link), or FILE\n"
     "      is too large; FOLDER has no index.ios.bundle, more than 10000 files or one too large\n"
     "  74  the files could not be written\n"
     "  with --channel, as the release commands:\n"
     "  65  the folder holds a document that does not verify, or a link or special file; FOLDER holds\n"
     "      a link or special file, or a path a device cannot lay out\n"
     "  73  the release id is taken\n"
     "  75  the channel changed since this command read it, or a file of FOLDER changed while it was\n"
     "      read; nothing was written: run it again\n"
     "  77  the channel is signed by another key, or K is revoked\n",
     {"--key=", "--channel=", "--rollout=", "--mandatory", "--binary-version=...",
      "--notes=", "--zstd-level=", "--patch-from=", "--expires-in=", "--password-file=", "--json"},
     runPublish},
    {"make-release-key",
     "DIR [--root] [--json]",
     "make a minisign key pair for signing channels (or, --root, key lists)",
     "Writes DIR/release.key, the secret key in minisign's format (unencrypted, mode 0600), and\n"
     "DIR/release.pub, its public key; with --root root.key and root.pub. Never replaces a file. Prints\n"
     "the key id and where the public key goes: release keys in release-keys.pub, root keys in\n"
     "root-keys.pub beside main.jsbundle in the package (several keys may stand in one file, one after\n"
     "another). A key made by minisign -G serves as well. With --json it prints {version, kind, keyId,\n"
     "secretKey, publicKey, packageFile}.\n",
     "  0   made\n"
     "  64  usage error\n"
     "  73  DIR holds that key already\n"
     "  74  the files could not be written\n",
     {"--root", "--json"},
     runMakeReleaseKey},
    {"publish-built-in",
     "DIR --channel C --key K [--package PATH] [--release ID] [--rollout P] [--mandatory] "
     "[--binary-version V]... [--notes TEXT] [--expires-in DAYS] [--password-file FILE] [--json]",
     "publish a release that stands for a package's built-in bundle",
     "Enters into channel C a release without files that stands for the built-in bundle of the package\n"
     "PATH (default the one beside this tool): the SHA-256 of its main.jsbundle, for the binary version\n"
     "its executable records (or each --binary-version V). Devices that take it run their built-in\n"
     "bundle again. The id is ID, by default built-in-<binary version> (with the release sequence\n"
     "added when the channel has that id already). The bundle's bytes also go into files/<sha256>, where\n"
     "no device fetches them (each holds its own) but publish makes the next releases' patches from them.\n"
     "\n"
     "%RELEASE%",
     kReleaseStatus,
     {"--channel=", "--key=", "--package=", "--release=", "--rollout=", "--mandatory", "--binary-version=...",
      "--notes=", "--expires-in=", "--password-file=", "--json"},
     runPublishBuiltIn},
    {"promote",
     "RELEASE DIR --from C1 --to C2 --key K [--rollout P] [--mandatory] [--expires-in DAYS] "
     "[--password-file FILE] [--json]",
     "enter a channel's release into another channel",
     "Enters RELEASE of C1 into C2 with C2's next release sequence, at --rollout P percent (default\n"
     "100), mandatory with --mandatory, not paused. Its files are shared, not copied: each must be whole\n"
     "in files/, and so must each zstd form and patch it names (a patch applied to its base gives the\n"
     "file). Only C2 is written. A withdrawn release is not promoted (77).\n"
     "\n"
     "%RELEASE%",
     kReleaseStatus,
     {"--from=", "--to=", "--key=", "--rollout=", "--mandatory", "--expires-in=", "--password-file=", "--json"},
     runPromote},
    {"rollout",
     "RELEASE DIR --channel C --key K [--percent P] [--pause|--resume] [--mandatory|--optional] "
     "[--expires-in DAYS] [--password-file FILE] [--json]",
     "change who takes a release: the percentage, paused, mandatory",
     "Changes RELEASE of channel C: --percent P the share of devices that take it (0 to 100; a device\n"
     "keeps its place, so raising P only adds devices), --pause no new device takes it (those that run\n"
     "it keep it), --resume undoes that, --mandatory devices install it at once, --optional at their\n"
     "own pace.\n"
     "\n"
     "%RELEASE%",
     kReleaseStatus,
     {"--channel=", "--key=", "--percent=", "--pause", "--resume", "--mandatory", "--optional",
      "--expires-in=", "--password-file=", "--json"},
     runRollout},
    {"withdraw",
     "RELEASE DIR --channel C --key K [--expires-in DAYS] [--password-file FILE] [--json]",
     "withdraw a release: no device takes it or keeps it",
     "Marks RELEASE of channel C withdrawn: no device takes it, and none keeps it as a fallback;\n"
     "devices that run it go back to the newest release they may take, or their built-in bundle. Its\n"
     "files stay in files/.\n"
     "\n"
     "%RELEASE%",
     kReleaseStatus,
     {"--channel=", "--key=", "--expires-in=", "--password-file=", "--json"},
     runWithdraw},
    {"rollback",
     "DIR --channel C --key K [--to RELEASE | --to built-in [--package PATH]] [--expires-in DAYS] "
     "[--password-file FILE] [--json]",
     "withdraw the newest releases of a channel",

     "Withdraws the newest release of channel C that is not withdrawn, so that the one before it is\n"
     "offered again; with --to RELEASE every release newer than RELEASE. --to built-in instead enters a\n"
     "release for the built-in bundle of the package (as publish-built-in) with a new, higher sequence.\n"
     "\n"
     "%RELEASE%",
     kReleaseStatus,
     {"--channel=", "--key=", "--to=", "--package=", "--expires-in=", "--password-file=", "--json"},
     runRollback},
    {"refresh",
     "DIR --channel C --key K [--expires-in DAYS] [--password-file FILE] [--json]",
     "sign a channel again with a new expiry",
     "Signs channel C's manifest again, unchanged but for its next sequence and an expiry DAYS days\n"
     "ahead (default 30). Devices refuse a manifest once it has expired: refresh before that, e.g. from\n"
     "a daily job.\n"
     "\n"
     "%RELEASE%",
     kReleaseStatus,
     {"--channel=", "--key=", "--expires-in=", "--password-file=", "--json"},
     runRefresh},
    {"releases",
     "DIR --channel C [--public-key FILE] [--json]",
     "list a channel's releases",
     "Prints channel C of DIR: its sequence, its expiry and the time left, and each release, oldest\n"
     "first: its release sequence, id, binary versions, rollout (or paused, withdrawn), whether it is\n"
     "mandatory, its files (their count, bytes and compressed bytes; or that it is a built-in bundle),\n"
     "when it was made and its notes. With\n"
     "--public-key FILE (public keys in minisign's format) the signature is verified, also against the\n"
     "key list where the package's root keys verify it; otherwise it says \"signature not checked\".\n"
     "\n"
     "%JSON%"
     "  channel, sequence, expires   the manifest's\n"
     "  secondsLeft, expired          the time to its expiry\n"
     "  signatureChecked, signedBy    whether --public-key verified it, and the key id\n"
     "  releases  [{sequence, id, builtIn, builtInSha256, binaryVersions, rollout, paused, mandatory,\n"
     "            withdrawn, usable, requires, fileCount, size, compressedSize (the bytes fetched with\n"
     "            the compressed forms), created, notes, files: [{path, sha256, size, zstdSize}]}]\n",
     "  0   printed\n"
     "  64  usage error\n"
     "  65  the manifest does not parse, its signature fails, or a link or special file is in its place\n"
     "  66  there is no such channel, or the public key cannot be read\n"
     "  77  the manifest is signed by a key that FILE does not hold\n",
     {"--channel=", "--public-key=", "--json"},
     runReleases},
    {"keys",
     "DIR --root-key K (--add PUBFILE [--comment TEXT] | --remove KEYID | --revoke KEYID) "
     "[--password-file FILE] [--json]",
     "change the key list that says which release keys devices trust",
     "Rewrites DIR/keys.signed, signed with the root key K, with the next sequence: --add adds the\n"
     "release keys of PUBFILE (devices trust them besides the package's release keys), --remove takes a\n"
     "key out (devices stop trusting it once they have the list), --revoke makes devices refuse the key\n"
     "for good, also one in their package. Devices check the list with the root keys in their package\n"
     "(root-keys.pub). The list read must be signed by K or a root key of this tool's package; it is\n"
     "written only if it is still as read. With --json it prints {version, document, sequence, signedBy,\n"
     "keys: [{keyId, publicKey, comment}], revoked}.\n",
     kReleaseStatus,
     {"--root-key=", "--add=", "--comment=", "--remove=", "--revoke=", "--password-file=", "--json"},
     runKeys},
    {"check-release",
     "URL --channel C [--allow-http] [--json]",
     "what this device would be offered by a channel, and why",
     "Asks the channel C of the published folder at URL what the device of this container would take,\n"
     "through the same flow as the script module ReleaseUpdatesModule: the key list and the manifest,\n"
     "conditionally, verified with the package's release-keys.pub and root-keys.pub, kept in the\n"
     "container's release suite, and the decision for the bundle the next start runs. Prints the reason\n"
     "(offered, up-to-date, outside-rollout, failed-here, withdrawn, other-binary-version,\n"
     "manifest-expired, untrusted, ...) and why in a sentence. Installs nothing; http: URLs need\n"
     "--allow-http.\n"
     "With --json it prints {version, channel, reason, message, code, running, runningBundle, release,\n"
     "newest, sequence, bytes, unchanged}.\n",
     "  0   checked (whatever the reason)\n"
     "  64  usage error\n"
     "  66  the package trusts no release key\n"
     "  69  the host could not be reached or answered an error\n"
     "  74  the container's release suite could not be read or written\n",
     {"--channel=", "--allow-http", "--json"},
     runCheckRelease},
    {"release-override",
     "RELEASE | --clear [--json]",
     "put this device into one release whatever its rollout, for testing",
     "Stores in the container's release suite that this device takes RELEASE whatever its rollout bucket\n"
     "(a paused rollout included), until --clear. Withdrawn, failed and older releases are never offered\n"
     "all the same.\n",
     "  0   set or cleared\n"
     "  64  usage error\n"
     "  74  the release suite could not be written\n",
     {"--clear", "--json"},
     runReleaseOverride},
    {"remove-bundle",
     "[--json] NAME",
     "remove a bundle from Documents/bundles/",
     "Removes Documents/bundles/NAME/ of the container, whoever made it: renamed out of sight into the\n"
     "private staging folder Library/Staging/ first, then deleted. The current and the old bundle, as\n"
     "the record holds them (read again under its write lock at the rename), are refused: a start\n"
     "could run them.\n"
     "With --json it prints {version, removed, path, size, warning}, or {version, error}.\n",
     "  0   removed\n"
     "  64  usage error, or a NAME that forms no location or is \"default\"\n"
     "  66  there is no bundle NAME\n"
     "  74  the record could not be read, or the folder could not be changed\n"
     "  77  the record names NAME as the current or the old bundle\n",
     {"--json"},
     runRemoveBundle},
    {"reset",
     "[--yes] [--keep-history] [--json]",
     "put the record into the state of a first launch",
     "Deletes the record's four keys (binaryVersion, current, old, retry) from the store, so that the\n"
     "next start resets it and runs the built-in bundle. The keys are deleted through SQLite in one\n"
     "transaction, which is safe while a shell runs; the database files stay, because deleting them\n"
     "under a running shell is not. Downloaded bundles stay where they are.\n"
     "\n"
     "It also clears the start history (tavrel-device history), so that status and history tell only\n"
     "of the starts after the reset: both files are emptied in place, and a running shell goes on\n"
     "recording its starts in them. --keep-history keeps it. A store that holds no record is left as\n"
     "it is, and only the history is cleared.\n"
     "\n"
     "Asks first on a terminal (y/N); --yes resets without asking. Without a terminal and without\n"
     "--yes it refuses. With --json it prints {version, reset, store, deletedKeys, previous, history:\n"
     "{path, cleared, starts: how many starts it cleared}}, or {version, error}.\n",
     "  0   reset, or nothing to reset\n"
     "  1   the answer was not yes; nothing changed\n"
     "  64  usage error, or no terminal to ask and no --yes\n"
     "  74  the store could not be written (nothing changed), or the history could not be cleared\n",
     {"--yes", "--keep-history", "--json"},
     runReset},
    {"history",
     "[--json]",
     "the shell's last starts: what each ran, why, and how it ended",
     "Prints the start history that the shell keeps beside the record (Library/Preferences/\n"
     "startHistory.0 and .1 in the container), oldest first, one line per start or reload: the time,\n"
     "launch or reload, the process, the bundle and why it ran (a fresh record; on trial, counted start\n"
     "n; confirmed; rollback; last resort), and the outcome: mounted, confirmed, or ended by the fatal\n"
     "path with its reason. A start that was killed, or still runs, has no outcome. A start that the\n"
     "crash rules count as failed is marked \"[a failed start]\". The last 200 starts are kept. Only\n"
     "reads, also while a shell runs.\n"
     "\n"
     "%JSON%"
     "  path    the history's first file\n"
     "  error   why part of it could not be read, or null\n"
     "  starts  [{id, time, binaryVersion, pid, reload, why, trial, retry, bundle, current, from,\n"
     "          location, outcome, mounted, confirmed, confirmedInPlace, fatal, endedBySignal, reason,\n"
     "          position,\n"
     "          counts: \"failed\", \"neutral\" or \"good\" as the crash rules count it}]\n",
     "  0   printed\n"
     "  64  usage error\n",
     {"--json"},
     runHistory},
    {"logs",
     "",
     "follow the shell's lines in the system log",
     "Follows the shell's lines as they arrive, with journalctl -f -t Tavrel, where the system keeps a\n"
     "journal: the shell sends each line there with its priority (fatal lines and console.error at\n"
     "error, console.warn at warning, the rest at notice or below) and the fields TAVREL_TAG,\n"
     "TAVREL_BUNDLE and TAVREL_REASON, e.g. journalctl -t Tavrel -p err. Elsewhere it ends at once and\n"
     "says where the lines went: the shell's standard error, and syslog(3) with the ident Tavrel where a\n"
     "syslog daemon listens.\n",
     "  0   journalctl ended (otherwise its own exit status)\n"
     "  64  usage error\n"
     "  69  there is no journal on this system, or journalctl is not on PATH\n",
     {},
     runLogs},
};

// Printed at the end of the overview only; a subcommand's own help shows its exitStatus member
// instead. The two are separate texts, so a status that gains a meaning in a row has to be entered
// here by hand as well. The numbers from 64 up follow the conventions of sysexits.h, for example
// 64 for wrong usage and 75 for a failure worth another try.
const char* kExitStatusHelp =
    "Exit status:\n"
    "  0   done: the shell answered, or the subcommand did what it was asked\n"
    "  1   reset: the answer at the prompt was not yes\n"
    "  64  usage error: an unknown subcommand or option, wrong arguments; a NAME that forms no location\n"
    "      or is \"default\"; install-bundle: a DIR that holds the bundles folder; reset without a\n"
    "      terminal and without --yes\n"
    "  65  the shell replied with an error; install-bundle URL: the file is not the published one; the\n"
    "      release commands: a published document does not verify, or a link or special file is in its place\n"
    "  66  install-bundle: DIR holds no index.ios.bundle, or a link or special file; remove-bundle: there is\n"
    "      no such bundle; the release commands: no such channel or release, a key that cannot be read\n"
    "  69  no shell runs for this container (or it did not answer); orientations: the shell's answer is not\n"
    "      a mask and names; logs: no journal on this system, or no journalctl; install-bundle URL: the\n"
    "      server or the network failed\n"
    "  73  install-bundle: NAME is installed already (--replace replaces it); publish --channel: the\n"
    "      release id is taken; make-release-key: the key is there already\n"
    "  74  a file or the store could not be read or written\n"
    "  75  install-bundle URL: another download of NAME is under way; the release commands: the channel\n"
    "      changed since the command read it (nothing was written: run it again)\n"
    "  77  install-bundle --replace, remove-bundle: the record names the bundle as current or old; the\n"
    "      release commands: the channel is signed by another key, the key is revoked, the release is\n"
    "      withdrawn\n";

// Builds the part of a usage line behind the program's name, for the overview's table and for the
// head of a subcommand's help, so that both show the same text.
std::string usageLine(const Subcommand& s) {
  // The blank is added only when there is a synopsis: open-url gives "open-url URL", while
  // orientations, whose synopsis is empty, gives its bare name without a blank at the end.
  return std::string(s.name) + (*s.synopsis ? std::string(" ") + s.synopsis : "");
}

// Answers --help or -h in place of a subcommand. It asks for the container's path and works out
// the socket's path, but talks to no shell, so it prints the same whether one runs or not.
void printOverview() {
  // Kept in a variable because it is used twice below: printed itself, and as the base from which
  // the control socket's path is derived.
  std::string container = NSApplicationContainerPath();
  // The three forms in the order in which they are most useful: running a subcommand, asking for
  // help with or without one, and the version. The blanks that start the second and third line are
  // as wide as "Usage: ", so the program names stand under each other.
  std::printf("Usage: %s SUBCOMMAND [ARGUMENTS]\n       %s [SUBCOMMAND] --help\n       %s --version\n\n", kProgram,
              kProgram, kProgram);
  // Naming the real paths shows a developer which container the tool would act on, which depends
  // on the environment. Both paths are arguments and not part of the format, so a percent sign in
  // a directory name is printed as it is. The string that ControlSocketPath returns lives until
  // printf has returned, so taking its c_str() inside the call is sound.
  std::printf(
      "Plays the operating system towards the shell that runs for the application container\n"
      "%s ($XDG_DATA_HOME/Tavrel), through its control socket\n%s,\n"
      "and shows and drives the container's bundle updates.\n\nSubcommands:\n",
      container.c_str(), ControlSocketPath(container).c_str());
  // The width 37 pads short usage lines and never cuts long ones. "open-url URL" has 12 characters
  // and gets 25 blanks, so its summary starts in column 41; the usage line of reset has 39, so its
  // summary starts two columns further right, and that of publish far beyond.
  for (const Subcommand& s : kSubcommands) std::printf("  %-37s %s\n", usageLine(s).c_str(), s.summary);
  // Passed through %s like the other texts, so that the help may contain percent signs without
  // printf reading them as conversions.
  std::printf("\n%s", kExitStatusHelp);
}

// Puts together the full help of one subcommand: usage line, help text with the shared passages
// filled in, and the statuses. It only prints; the caller decides the exit status.
void printSubcommandHelp(const Subcommand& s) {
  // A copy, because the row's text is a string literal that must not be changed, and the
  // replacements below need room to grow.
  std::string help = s.help;
  // Shared passages come in through markers because the compiler joins neighbouring literals but
  // not a pointer variable such as kJsonHelp. The 6 is the length of "%JSON%" and has to follow if
  // the marker is renamed. Only the first occurrence is replaced, so a help text may use the
  // marker once. Without a marker, as in open-url, find returns npos and the text stays as it is.
  if (size_t at = help.find("%JSON%"); at != std::string::npos) help.replace(at, 6, kJsonHelp);
  // The same for the release folder's passage, with 9 as the length of "%RELEASE%". It searches
  // the text as the step above left it, so neither shared passage may contain the other's marker
  // as plain text.
  if (size_t at = help.find("%RELEASE%"); at != std::string::npos) help.replace(at, 9, kReleaseFolderHelp);
  // The help text ends with its own line break, so the one in the format makes an empty line
  // before "Exit status:". Nothing follows the status list, which has to end its last line itself.
  std::printf("Usage: %s %s\n\n%s\nExit status:\n%s", kProgram, usageLine(s).c_str(), help.c_str(), s.exitStatus);
}

// Matches the two spellings exactly: "--help=status" is no help request, nor is the bare word
// "help". It serves both for the first argument, where it leads to the overview, and for those
// behind a subcommand, where it leads to that subcommand's help; this is why no row lists --help
// among its flags.
bool isHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// Whether the command line asks for JSON: --json before any "--".
bool asksForJson(const std::vector<std::string>& arguments) {
  // Looks at the raw arguments and not at a parsed Invocation, because the answer is also needed
  // when parsing fails. In "status --bogus --json" the parser stops at --bogus and never reaches
  // --json, yet this finds it.
  for (const std::string& a : arguments) {
    // Behind "--" everything is an operand, as in runCommandLine: "remove-bundle -- --json" names
    // a bundle called "--json" and does not ask for JSON. The two places have to agree on this.
    if (a == "--") return false;
    // The whole argument has to match, so "--json=1" does not count. It makes no difference here
    // whether the subcommand knows the flag: "logs --json" is a usage error, and still true for
    // this function.
    if (a == "--json") return true;
  }
  // Also the result for an empty argument list, which ends in a usage error printed without JSON
  // being asked for.
  return false;
}

// Parses the arguments, without the program's name, and runs at most one subcommand. The first
// argument has to be the subcommand, --help, -h or --version; options belong behind the name. Each
// way out returns a status, either kExitOK, that of usageError or that of the handler, and leaves
// ending the run to main.
Exit runCommandLine(const std::vector<std::string>& arguments) {
  // Has to come first, since the lines below read arguments[0], which does not exist in an empty
  // list.
  if (arguments.empty()) return usageError("no subcommand given");
  // Only the first argument leads to the overview. Behind a subcommand's name the same word is
  // found by the scan further down and prints that subcommand's help.
  if (isHelp(arguments[0])) {
    printOverview();
    return kExitOK;
  }
  // Recognised in first place only: no row lists --version, so "status --version" ends as an
  // unknown option.
  if (arguments[0] == "--version") {
    // Printed as the program's name, a blank and the version on one line, so a script can split it
    // at the blank.
    std::printf("%s %s\n", kProgram, TAVREL_VERSION);
    return kExitOK;
  }
  // A plain search from the top is enough for a table this short. Once a row matches, every path
  // through the body returns, so the loop goes on only past rows with another name.
  for (const Subcommand& s : kSubcommands) {
    // Compares the whole name, case included; a shortened "stat" does not find status but ends as
    // an unknown subcommand.
    if (arguments[0] != s.name) continue;
    // Help wins over everything else on the line, so that it always answers.
    for (size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
      // This pass runs before any option is checked, so "status --bogus --help" prints the help
      // and returns kExitOK instead of a usage error. It does not know which options take a value,
      // so a --help in the place of a value counts too. It stops at "--", so "remove-bundle -- -h"
      // is about a bundle named "-h".
      if (isHelp(arguments[i])) {
        printSubcommandHelp(s);
        return kExitOK;
      }
    }
    // Filled in three parts by the loop below: operands in the order given, flags for the
    // switches, values for the options that carry one. The handler sees the command line only
    // through it.
    Invocation invocation;
    invocation.subcommand = s.name;
    // Set by the first "--" and never cleared, so that names starting with a dash can be given as
    // operands.
    bool operandsOnly = false;
    // Counts by index because an option may take the following argument as its value and then has
    // to move past it. It starts at 1, behind the subcommand's name.
    for (size_t i = 1; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      // The order of the tests matters: once "--" was seen, everything is an operand, a second
      // "--" included. The length test makes an empty argument and a single "-" operands as well.
      // Anything else that starts with a dash is taken for an option, so a bundle called "-old"
      // needs "remove-bundle -- -old".
      if (operandsOnly || a.size() < 2 || a[0] != '-') {
        // Operands may stand before, between or behind the options: "install-bundle DIR --replace
        // NAME" gives DIR and NAME in that order. Their number is not checked here, so each
        // handler has to do so before it reads one.
        invocation.operands.push_back(a);
      } else if (a == "--") {
        // The marker itself is not stored, so it does not count among the operands a handler sees.
        operandsOnly = true;
      } else {
        // Set when the row lists the option. It is used for two tests in turn: first for a switch,
        // and, if that fails, for an option that takes one value.
        bool known = false;
        // Switches have to match their listed form in full. "--json" is found here; "--json=1" is
        // not, falls through to the test for options with a value, finds no "--json=" in the list
        // and is refused.
        for (const char* flag : s.flags) known = known || a == flag;
        if (known) {
          // Stored with its dashes, the way handlers look for it. The continue below keeps a
          // switch from taking the next argument: in "install-bundle --replace DIR NAME", DIR
          // stays an operand.
          invocation.flags.insert(a);
          continue;
        }
        // A flag that takes a value is listed as "--flag=", one that may be repeated as "--flag=...".
        std::string flag = a.substr(0, a.find('=')) + "=";
        // At this point both ways of writing an option have the same form: "--channel=beta" is cut
        // at its first equals sign and "--channel" is taken whole, and with the sign added both
        // read "--channel=". Only this form is compared with the list, so the parser need not
        // treat them apart until it fetches the value.
        bool repeated = false;
        // Looks through the row's list once for both kinds of valued option.
        // "--binary-version=1.2" was reduced to "--binary-version=", which with "..." behind it
        // equals the listed "--binary-version=...", so it sets repeated and not known.
        for (const char* f : s.flags) {
          known = known || flag == f;
          repeated = repeated || flag + "..." == f;
        }
        // Neither a switch nor an option with a value. The message shows the argument as it was
        // typed, by way of PrintableText, and the subcommand's name goes along as the second
        // argument, which the errors outside a subcommand do not have.
        if (!known && !repeated)
          return usageError("unknown option for " + std::string(s.name) + ": " + PrintableText(a), s.name);
        // Takes the equals sign off again, so that handlers find the value under "--channel" and
        // the message below reads "--channel takes a value".
        flag.pop_back();
        // Stays text: numbers and ranges are not looked at here, so "--rollout 200" reaches the
        // handler as "200", and the handler has to decide whether it will do.
        std::string value;
        // A value written behind the first equals sign may hold more of them: "--notes=a=b" gives
        // "a=b". Otherwise the next argument is taken whatever it looks like, so "--rollout -5"
        // gives "-5" and not an unknown option, and the index moves past it so that it is not read
        // again as an operand. An option at the end of the line with nothing behind it is a usage
        // error.
        if (a.find('=') != std::string::npos)
          value = a.substr(a.find('=') + 1);
        else if (i + 1 < arguments.size())
          value = arguments[++i];
        else
          return usageError(flag + " takes a value", s.name);
        // The values of a repeated flag, one a line, in the order given.
        auto [at, added] = invocation.values.emplace(flag, value);
        // The emplace above leaves an existing entry alone and reports that in added, so a second
        // value is dealt with here. A repeated option collects: "--binary-version 1.0
        // --binary-version 1.1" gives "1.0", a line break and "1.1". For the others the last one
        // wins: "--channel beta --channel stable" gives "stable". The emplace was given copies, so
        // value still holds its text here.
        if (!added) at->second = repeated ? at->second + "\n" + value : value;
      }
    }
    // Reached only when every argument was accepted, so a mistake anywhere on the line stops the
    // command before it has done anything: "reset --yes --bogus" ends as a usage error with the
    // record untouched.
    return s.run(invocation);
  }
  // No row matched the first argument. An option placed before the subcommand ends here as well:
  // in "--json status" it is "--json" that is looked up as a name.
  return usageError("unknown subcommand: " + PrintableText(arguments[0]));
}

}  // namespace

// Connects the three steps: copy the arguments, run the command line, end the run. The value of
// endRun is the exit status of the process.
int main(int argc, char* argv[]) {
  // Skips the program's name, so "tavrel-device status --json" gives two strings and arguments[0]
  // is the subcommand. A program can be started with argc 0; the test then makes the range empty,
  // where a fixed argv + 1 would start behind its own end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // C++ does not say which of the two arguments is worked out first, and it does not matter:
  // asksForJson only reads the list, and runCommandLine gets it as a constant reference. Asking
  // for JSON separately from the result is what lets a line that failed to parse still be reported
  // in the form its caller asked for.
  return endRun(runCommandLine(arguments), asksForJson(arguments));
}
