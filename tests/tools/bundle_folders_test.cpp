// tavrel-device install-bundle and remove-bundle in a temporary container: what lands in
// Documents/bundles/, what is refused and left alone, and that an interrupted install never leaves a
// bundle under its name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/bundle_record.h"
#include "tests/support/shell_process.h"
#include "tests/support/syscall_faults.h"
#include "tests/tools/devtool_support.h"

namespace fs = std::filesystem;

namespace {

class BundleFolders : public ::testing::Test {
 protected:
  std::string bundles() const { return container_.documents() + "/bundles"; }
  std::string source(const std::string& name) const { return container_.dataHome() + "/src/" + name; }
  // The installer's pieces of work, outside Documents/bundles/.
  std::string work() const { return container_.container() + "/Library/Staging/work"; }

  // A source whose copy takes long enough to be caught under way.
  std::string makeLargeSource(const std::string& name) {
    std::string from = makeSource(name, "'" + name + "';");
    std::string block(1 << 20, 'z');
    for (int i = 0; i < 64; ++i) TempContainer::writeFile(from + "/assets/chunk-" + std::to_string(i), block);
    return from;
  }

  // Waits until `install` has copied something into its piece of work, and stops it there: its path.
  std::string stopMidCopy(ShellProcess& install) {
    std::string piece;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (piece.empty() && std::chrono::steady_clock::now() < deadline && install.running()) {
      for (const std::string& entry : Entries(work()))
        if (Entries(work() + "/" + entry + "/content").size() > 0) piece = work() + "/" + entry;
    }
    install.signal(SIGSTOP);
    return piece;
  }

  // A source folder with a bundle file and two assets, one nested deeper than the other.
  std::string makeSource(const std::string& name, const std::string& script) {
    MakeBundleFolder(source(name), script);
    TempContainer::writeFile(source(name) + "/assets/images/logo.png", std::string(300, '\x89'));
    TempContainer::writeFile(source(name) + "/assets/logo-small.png", std::string(20, '\x89'));
    return source(name);
  }

  // Every entry under `root` with what it is: a file's bytes, a link's target, or "folder".
  static std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string relative = fs::relative(it->path(), root).string();
      if (it->is_symlink())
        entries[relative] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory())
        entries[relative] = "folder";
      else
        entries[relative] = TempContainer::readFile(it->path().string());
    }
    return entries;
  }

  TempContainer container_;
};

TEST_F(BundleFolders, InstallCopiesTheWholeFolderAndLeavesTheRecordAlone) {
  std::string from = makeSource("B", "console.log('B');");
  ToolRun run = Tool({"install-bundle", from, "B"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(tree(bundles() + "/B"), tree(from));
  EXPECT_EQ(Entries(bundles()), std::vector<std::string>{"B"}) << "no temporary folder stays";
  EXPECT_NE(run.output.find("Installed bundle \"B\" at " + bundles() + "/B (3 files, 337 bytes)."), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\n  tavrel://install?bundle=B\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\n  " + TavrelExecutable() + " 'tavrel://install?bundle=B'\n"), std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(container_.storePath())) << "install-bundle made a store";

  BundleRecord::installed("default", "default", -1).store();
  ToolRun json = Tool({"install-bundle", "--json", from, "new bundle+1"});
  ASSERT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(JsonMember(json.output, "link"), "\"link\": \"tavrel://install?bundle=new%20bundle%2B1\"");
  EXPECT_EQ(JsonMember(json.output, "path"), "\"path\": \"" + bundles() + "/new bundle+1\"");
  EXPECT_EQ(JsonMember(json.output, "files"), "\"files\": 3");
  EXPECT_EQ(JsonMember(json.output, "replaced"), "\"replaced\": false");
  EXPECT_EQ(tree(bundles() + "/new bundle+1"), tree(from));
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("default", "default", -1));
}

TEST_F(BundleFolders, AnInstalledNameIsKeptUnlessReplaceIsGiven) {
  ToolRun first = Tool({"install-bundle", makeSource("v1", "'v1';"), "B"});
  ASSERT_EQ(first.status, 0) << first.output;
  std::string v2 = makeSource("v2", "'v2';");
  TempContainer::writeFile(v2 + "/only-in-v2.txt", "2");

  ToolRun refused = Tool({"install-bundle", v2, "B"});
  EXPECT_EQ(refused.status, 73) << refused.output;
  EXPECT_NE(refused.output.find("--replace replaces it; nothing installed"), std::string::npos) << refused.output;
  EXPECT_EQ(tree(bundles() + "/B"), tree(source("v1")));

  ToolRun replaced = Tool({"install-bundle", "--replace", "--json", v2, "B"});
  ASSERT_EQ(replaced.status, 0) << replaced.output;
  EXPECT_EQ(JsonMember(replaced.output, "replaced"), "\"replaced\": true");
  EXPECT_EQ(tree(bundles() + "/B"), tree(v2));
  EXPECT_EQ(Entries(bundles()), std::vector<std::string>{"B"}) << "the old copy is gone";
}

TEST_F(BundleFolders, RefusedInstallsLeaveNothingBehind) {
  std::string from = makeSource("B", "'B';");
  std::string empty = container_.dataHome() + "/src/empty";
  fs::create_directories(empty + "/sub");
  TempContainer::writeFile(empty + "/sub/index.ios.bundle", "not at the top");
  for (std::vector<std::string> arguments : {std::vector<std::string>{"install-bundle", from, "../B"},
                                             {"install-bundle", from, "default"},
                                             {"install-bundle", from, std::string(256, 'n')},
                                             {"install-bundle", empty, "B"},
                                             {"install-bundle", container_.dataHome() + "/src/none", "B"}}) {
    ToolRun run = Tool(arguments);
    EXPECT_NE(run.status, 0) << arguments[2] << ": " << run.output;
    EXPECT_EQ(Entries(bundles()), std::vector<std::string>{}) << arguments[1] << " " << arguments[2];
    EXPECT_EQ(Entries(work()), std::vector<std::string>{});
  }
}

// One name rule, the record's: one path component of at most 255 bytes. The names the earlier layout
// kept for itself are bundle names like any other, and names are never normalised: the composed and
// the decomposed "é" are two bundles, each removed by its own name.
TEST_F(BundleFolders, EveryNameTheRecordTakesIsABundleNameAndNoOther) {
  std::string from = makeSource("B", "'B';");
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";
  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {std::string(255, 'n'), 0},
      {std::string(253, 'n') + "\xc3\xa9", 0},
      {std::string(256, 'n'), 64},
      {std::string(254, 'n') + "\xc3\xa9", 64},
      {".partial", 0},
      {".B.partial-abc123", 0},
      {".B.old-xY98zW", 0},
      {"rtl\xe2\x80\xae"
       "evil",
       0},
      {nfc, 0},
      {nfd, 0},
  };
  std::vector<std::string> installed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    ToolRun run = Tool({"install-bundle", from, c.name});
    EXPECT_EQ(run.status, c.status) << run.output;
    if (c.status == 64) {
      EXPECT_NE(run.output.find("longer than 255 bytes"), std::string::npos) << run.output;
      continue;
    }
    EXPECT_EQ(tree(bundles() + "/" + c.name), tree(from));
    installed.push_back(c.name);
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(Entries(bundles()), installed);
  // The reversing mark is shown escaped, never raw.
  ToolRun status = Tool({"status"});
  EXPECT_EQ(status.output.find("\xe2\x80\xae"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("rtl\\u202eevil"), std::string::npos) << status.output;

  ToolRun removed = Tool({"remove-bundle", nfd});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(bundles() + "/" + nfd));
  EXPECT_EQ(tree(bundles() + "/" + nfc), tree(from));
  EXPECT_EQ(Tool({"remove-bundle", nfd}).status, 66);
}

// A link would be read at the next start wherever it points, or dangle once its source goes; a FIFO or
// a device is no file. Such a source is refused whole, with the first such entry named.
TEST_F(BundleFolders, ASourceHoldingALinkOrASpecialFileIsRefusedWhole) {
  struct Case {
    const char* name;
    std::function<void(const std::string& from)> add;
    const char* entry;  // below the source
    const char* kind;
  };
  const Case cases[] = {
      {"link to a file",
       [](const std::string& from) { fs::create_symlink("/etc/passwd", from + "/assets/images/passwd.png"); },
       "assets/images/passwd.png", "a symbolic link"},
      {"relative link to a folder",
       [](const std::string& from) { fs::create_directory_symlink("images", from + "/assets/more"); }, "assets/more",
       "a symbolic link"},
      {"FIFO", [](const std::string& from) { ASSERT_EQ(::mkfifo((from + "/assets/pipe").c_str(), 0600), 0); },
       "assets/pipe", "a FIFO"},
      {"bundle file is a link",
       [](const std::string& from) {
         fs::rename(from + "/index.ios.bundle", from + "/real.bundle");
         fs::create_symlink("real.bundle", from + "/index.ios.bundle");
       },
       "index.ios.bundle", "a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = makeSource(c.name, "'B';");
    c.add(from);
    for (bool json : {false, true}) {
      ToolRun run = Tool(json ? std::vector<std::string>{"install-bundle", "--json", from, "B"}
                              : std::vector<std::string>{"install-bundle", from, "B"});
      EXPECT_EQ(run.status, 66) << run.output;
      EXPECT_NE(run.output.find(from + "/" + c.entry + " is " + c.kind +
                                "; install-bundle copies regular files and folders only; nothing installed"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(Entries(bundles()), std::vector<std::string>{}) << "nothing is installed, nothing left behind";
    }
  }
}

// A large copy, frozen while its temporary folder fills and then killed: a crash in mid-copy.
TEST_F(BundleFolders, AKilledInstallLeavesNoBundleUnderItsNameAndTheNextInstallCleansUp) {
  std::string from = makeLargeSource("big");

  ShellProcess install({TAVREL_DEVICE_TOOL, "install-bundle", from, "B"});
  std::string partial = stopMidCopy(install);
  ASSERT_FALSE(partial.empty()) << "the copy was never seen under way: " << install.output();
  ASSERT_TRUE(fs::exists(partial)) << "the install finished before it was stopped";
  install.signal(SIGKILL);
  EXPECT_EQ(install.wait(), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(bundles() + "/B"));
  EXPECT_EQ(Entries(bundles()), std::vector<std::string>{}) << "nothing of the copy is in the bundles folder";

  ToolRun status = Tool({"status", "--json"});
  EXPECT_EQ(JsonMember(status.output, "leftovers"), "\"leftovers\": [\n    \"" + partial + "\"\n  ]");
  EXPECT_EQ(JsonMember(status.output, "bundles"), "\"bundles\": []");

  ToolRun next = Tool({"install-bundle", makeSource("C", "'C';"), "C"});
  ASSERT_EQ(next.status, 0) << next.output;
  EXPECT_NE(next.output.find("Removed " + partial + ", left by an interrupted run."), std::string::npos) << next.output;
  EXPECT_EQ(Entries(bundles()), std::vector<std::string>{"C"});
  EXPECT_EQ(Entries(work()), std::vector<std::string>{});
  ToolRun again = Tool({"install-bundle", from, "B"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(tree(bundles() + "/B"), tree(from));
}

// The record is read again under its write lock at the rename: a setNewBundle that lands while a long
// --replace copy runs stops the replace, and the files on trial stay the ones installed under its count.
TEST_F(BundleFolders, ASetNewBundleDuringALongReplaceCopyStopsTheReplace) {
  std::string v1 = makeSource("v1", "'v1';");
  ASSERT_EQ(Tool({"install-bundle", v1, "B"}).status, 0);
  BundleRecord::installed("A", "default", -1).store();
  std::string from = makeLargeSource("big");

  ShellProcess install({TAVREL_DEVICE_TOOL, "install-bundle", "--replace", from, "B"});
  std::string piece = stopMidCopy(install);
  ASSERT_FALSE(piece.empty()) << "the copy was never seen under way: " << install.output();
  ASSERT_TRUE(fs::exists(piece)) << "the install finished before it was stopped";
  // What setNewBundle("B") writes, while the copy is under way.
  BundleRecord::installed("B", "A", 0).store();
  install.signal(SIGCONT);
  EXPECT_EQ(install.wait(), 77) << install.output();
  EXPECT_NE(install.output().find("\"B\" is the current bundle in the record"), std::string::npos) << install.output();
  EXPECT_EQ(tree(bundles() + "/B"), tree(v1)) << "the bundle on trial was swapped";
  EXPECT_EQ(Entries(work()), std::vector<std::string>{});
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "A", 0));
}

// The tool installs through the one installer, and its syncs are of what it wrote: it calls no
// syncfs(2), which would wait for every other program's dirty data on the disk.
TEST_F(BundleFolders, TheToolSyncsWhatItWroteAndNotTheWholeFileSystem) {
  std::string tool = TempContainer::readFile(TAVREL_DEVICE_TOOL);
  EXPECT_EQ(tool.find(std::string("syncfs\0", 7)), std::string::npos) << "the tool imports syncfs(2)";
}

// The downloader's staging folder is no bundle: status lists what it holds nowhere, unless a record
// names a bundle that was copied in under that name.
TEST_F(BundleFolders, TheDownloadStagingFolderIsNoBundle) {
  TempContainer::writeFile(bundles() + "/.partial/B-1234/index.ios.bundle", "half a download");
  MakeBundleFolder(bundles() + "/A", "'A';");
  ToolRun status = Tool({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.output;
  EXPECT_EQ(status.output.find("\".partial\""), std::string::npos) << status.output;
  EXPECT_NE(JsonMember(status.output, "bundles").find("\"A\""), std::string::npos) << status.output;

  BundleRecord::installed(".partial", "default", -1).store();
  status = Tool({"status", "--json"});
  EXPECT_NE(JsonMember(status.output, "bundles").find("\".partial\""), std::string::npos) << status.output;
}

TEST_F(BundleFolders, OnlyTheToolsOwnLeftoversAreCleanedUp) {
  // What an interrupted run leaves: a temporary name, and the tool's marker inside.
  auto leave = [&](const std::string& name, bool marked) {
    TempContainer::writeFile(bundles() + "/" + name + "/index.ios.bundle", "half");
    if (marked) TempContainer::writeFile(bundles() + "/" + name + "/.tavrel-device-temporary", "");
  };
  for (const char* leftover : {".B.partial-Ab12Cd", ".B.old-xY98zW", ".a name.partial-000000"}) leave(leftover, true);
  // Names a script application may well use for bundles of its own, with or without the marker: the
  // names alone, the marker without a temporary name, a temporary name without the marker, and one the
  // record names (it is the current bundle, and a start may run it).
  for (const char* bundle : {".hidden", "B.partial-Ab12Cd", ".B.partial-toolong7", ".B.partial-ab"})
    leave(bundle, true);
  leave(".D.partial-abc123", false);
  leave(".E.old-abc123", true);
  BundleRecord::installed(".E.old-abc123", "default", -1).store();

  ToolRun run = Tool({"install-bundle", "--json", makeSource("C", "'C';"), "C"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(JsonMember(run.output, "removedLeftovers"),
            "\"removedLeftovers\": [\n    \".B.old-xY98zW\",\n    \".B.partial-Ab12Cd\",\n"
            "    \".a name.partial-000000\"\n  ]");
  EXPECT_EQ(Entries(bundles()), (std::vector<std::string>{".B.partial-ab", ".B.partial-toolong7", ".D.partial-abc123",
                                                          ".E.old-abc123", ".hidden", "B.partial-Ab12Cd", "C"}));
  EXPECT_EQ(TempContainer::readFile(bundles() + "/.E.old-abc123/index.ios.bundle"), "half");
  EXPECT_FALSE(fs::exists(bundles() + "/C/.tavrel-device-temporary")) << "the marker went into the bundle";
}

// A bundle a start may run is never replaced under it: a confirmed current bundle would pass its working
// mark on to files that never confirmed themselves, and crash-loop for ever as "working".
TEST_F(BundleFolders, ReplaceRefusesTheCurrentAndTheOldBundle) {
  for (const char* name : {"A", "B", "C"})
    ASSERT_EQ(Tool({"install-bundle", makeSource(name, "'x';"), name}).status, 0);
  std::string replacement = makeSource("new", "throw new Error('broken');");
  struct Case {
    BundleRecord record;
    const char* name;
    const char* refusal;  // nullptr: replaced
  } cases[] = {
      {BundleRecord::installed("B", "A", -1), "B", "is the current bundle in the record"},
      {BundleRecord::installed("B", "A", 0), "B", "is the current bundle in the record"},
      {BundleRecord::installed("B", "A", 3), "A", "is the old bundle in the record"},
      {BundleRecord::installed("B", "A", -1), "C", nullptr},
  };
  for (const Case& c : cases) {
    c.record.store();
    auto before = tree(bundles() + "/" + c.name);
    ToolRun run = Tool({"install-bundle", "--replace", replacement, c.name});
    if (c.refusal) {
      EXPECT_EQ(run.status, 77) << c.name << ": " << run.output;
      EXPECT_NE(run.output.find(c.refusal), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("under a new name"), std::string::npos) << run.output;
      EXPECT_EQ(tree(bundles() + "/" + c.name), before) << c.name;
    } else {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.output;
      EXPECT_EQ(tree(bundles() + "/" + c.name), tree(replacement));
    }
    EXPECT_EQ(BundleRecord::stored(), c.record) << "install-bundle never writes the record";
    EXPECT_EQ(Entries(bundles()), (std::vector<std::string>{"A", "B", "C"})) << c.name;
  }
}

// Without a record it can read, the tool cannot tell what a start may run: it replaces nothing and
// takes nothing for a leftover.
TEST_F(BundleFolders, AnUnreadableRecordStopsReplacingAndCleaning) {
  ASSERT_EQ(Tool({"install-bundle", makeSource("B", "'B';"), "B"}).status, 0);
  TempContainer::writeFile(bundles() + "/.B.partial-Ab12Cd/.tavrel-device-temporary", "");
  TempContainer::writeFile(container_.storePath(), "no database here");
  ToolRun replace = Tool({"install-bundle", "--replace", makeSource("B2", "'B2';"), "B"});
  EXPECT_EQ(replace.status, 74) << replace.output;
  EXPECT_NE(replace.output.find("cannot tell whether \"B\" is in use; nothing installed"), std::string::npos)
      << replace.output;
  ToolRun other = Tool({"install-bundle", makeSource("C", "'C';"), "C"});
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(Entries(bundles()), (std::vector<std::string>{".B.partial-Ab12Cd", "B", "C"}));
  EXPECT_EQ(TempContainer::readFile(container_.storePath()), "no database here");
}

// On a file system without an atomic exchange nothing is replaced: the old bundle stays whole under its
// name (it never leaves it), and nothing of the copy stays anywhere.
TEST_F(BundleFolders, ReplaceWithoutAnAtomicExchangeKeepsTheOldBundle) {
  ASSERT_EQ(Tool({"install-bundle", makeSource("v1", "'v1';"), "B"}).status, 0);
  std::string v2 = makeSource("v2", "'v2';");
  TempContainer::writeFile(v2 + "/only-in-v2.txt", "2");
  ToolRun refused =
      Tool({"install-bundle", "--replace", v2, "B"}, WithSyscallFaults({{"TAVREL_FAULT_NO_RENAME_EXCHANGE", "1"}}));
  EXPECT_EQ(refused.status, 74) << refused.output;
  EXPECT_NE(refused.output.find("with what is in its place: Invalid argument; nothing installed"), std::string::npos)
      << refused.output;
  EXPECT_EQ(tree(bundles() + "/B"), tree(source("v1")));
  EXPECT_EQ(Entries(bundles()), std::vector<std::string>{"B"});
  EXPECT_EQ(Entries(work()), std::vector<std::string>{});

  ToolRun replaced = Tool({"install-bundle", "--replace", v2, "B"});
  ASSERT_EQ(replaced.status, 0) << replaced.output;
  EXPECT_EQ(tree(bundles() + "/B"), tree(v2));
}

TEST_F(BundleFolders, RemoveTakesAWholeBundleButNeverTheCurrentOrTheOld) {
  for (const char* name : {"A", "B", "C"})
    ASSERT_EQ(Tool({"install-bundle", makeSource(name, "'x';"), name}).status, 0);
  BundleRecord::installed("C", "B", 1).store();

  for (const char* kept : {"B", "C"}) {
    ToolRun refused = Tool({"remove-bundle", kept});
    EXPECT_EQ(refused.status, 77) << refused.output;
    EXPECT_NE(refused.output.find(std::string(kept) == "C" ? "is the current bundle in the record"
                                                           : "is the old bundle in the record"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(tree(bundles() + "/" + kept), tree(source(kept)));
  }

  ToolRun removed = Tool({"remove-bundle", "--json", "A"});
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(JsonMember(removed.output, "removed"), "\"removed\": \"A\"");
  EXPECT_EQ(JsonMember(removed.output, "size"), "\"size\": 324");
  EXPECT_EQ(Entries(bundles()), (std::vector<std::string>{"B", "C"})) << "nothing of A stays, not even aside";
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("C", "B", 1));
  EXPECT_EQ(Tool({"remove-bundle", "A"}).status, 66);
}

}  // namespace

namespace {

// A link at Documents or Documents/bundles is no way out of the container for an install either.
TEST_F(BundleFolders, ALinkAtTheDocumentsOrBundlesFolderIsNotInstalledThrough) {
  for (const char* linked : {"Documents/bundles", "Documents"}) {
    SCOPED_TRACE(linked);
    std::string elsewhere = container_.dataHome() + "/elsewhere-" + std::to_string(std::string(linked).size());
    fs::create_directories(elsewhere + "/bundles");
    std::string at = container_.container() + "/" + linked;
    fs::create_directories(fs::path(at).parent_path());
    fs::remove_all(at);
    fs::create_directory_symlink(std::string(linked) == "Documents" ? elsewhere : elsewhere + "/bundles", at);
    ToolRun run = Tool({"install-bundle", makeSource("C", "'C';"), "C"});
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("no link is followed"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(elsewhere + "/bundles/C")) << "installed through the link";
    fs::remove(at);
  }
}

}  // namespace
