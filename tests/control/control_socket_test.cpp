// The control socket's protocol lines, its paths and the check of its folder, without a running shell.
#include "platform/control/control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/uikit/ui_kit.h"
#include "tests/support/printable.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

// The text must be a valid absolute URL, since the optional is read without a check.
NSURL url(const char* text) { return *NSURL::URLWithString(text); }

struct RoundTrip {
  ControlRequest request;
  // The whole line as sent, with its closing newline.
  std::string line;
};
// GoogleTest finds this by the type of its argument and uses it to show a case; tabs and newlines
// would otherwise break up its output.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << Printable(c.line); }

class RequestLines : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RequestLines, EncodeToTheLineAndDecodeBack) {
  const RoundTrip& c = GetParam();
  EXPECT_EQ(ControlEncodeRequest(c.request), c.line);
  // The decoder takes a line without its newline, so the last byte is cut off first.
  auto decoded = ControlDecodeRequest(std::string_view(c.line).substr(0, c.line.size() - 1));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  // Encoding the decoded request again gives the same line: nothing was lost on the way.
  EXPECT_EQ(ControlEncodeRequest(*decoded), c.line);
  // The same alternative of the variant, so the verb itself came back and not merely the same
  // text.
  EXPECT_EQ(decoded->index(), c.request.index());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestLines,
    ::testing::Values(
        RoundTrip{ControlOpenURL{url("tavrel://open/item?id=7#top")}, "open-url\ttavrel://open/item?id=7#top\n"},
        RoundTrip{ControlContinueActivity{NSUserActivityTypeBrowsingWeb, url("https://example.org/a%20b")},
                  "continue-activity\tNSUserActivityTypeBrowsingWeb\thttps://example.org/a%20b\n"},
        RoundTrip{ControlContinueActivity{"com.example.reading", std::nullopt},
                  "continue-activity\tcom.example.reading\t\n"},
        RoundTrip{ControlOrientations{}, "orientations\n"}));

// An empty last field of continue-activity means that there is no web page. The tab before it is
// still required, because the verb takes two fields.
TEST(RequestDecoding, KeepsTheFieldsOfEachVerb) {
  auto open = ControlDecodeRequest("open-url\thttps://example.org/x");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(std::get<ControlOpenURL>(*open).url.absoluteString(), "https://example.org/x");
  auto activity = ControlDecodeRequest("continue-activity\tmy type\t");
  ASSERT_TRUE(activity.ok());
  const auto& a = std::get<ControlContinueActivity>(*activity);
  EXPECT_EQ(a.activityType, "my type");
  EXPECT_FALSE(a.webpageURL.has_value());
}

struct Refused {
  // Given to the decoder as it stands, so without a closing newline.
  std::string line;
  const char* reason;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << '[' << Printable(c.line) << ']'; }

class RequestRefusals : public ::testing::TestWithParam<Refused> {};

TEST_P(RequestRefusals, NameWhyTheLineIsRefused) {
  auto decoded = ControlDecodeRequest(GetParam().line);
  // Stops here on a line that was accepted, since there would be no reason to compare.
  ASSERT_FALSE(decoded.ok()) << GetParam().line;
  EXPECT_EQ(decoded.status().message(), GetParam().reason);
}

// Fields are counted by tabs: "open-url" has none, while "open-url" and a tab has one empty field,
// which passes the count and fails as a URL. In the same way "orientations" and a tab is one field
// too many. Verbs match by exact case. The length 13 is the 12 letters of "orientations" and the
// zero byte, which is refused with the same reason as bytes that are not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRefusals,
    ::testing::Values(Refused{"", "unknown request"}, Refused{"launch", "unknown request"},
                      Refused{"OPEN-URL\thttps://example.org/", "unknown request"},
                      Refused{"open-url", "open-url takes 1 field(s), got 0"},
                      Refused{"open-url\thttps://a/\textra", "open-url takes 1 field(s), got 2"},
                      Refused{"open-url\t", "not an absolute URL"},
                      Refused{"open-url\trelative/path", "not an absolute URL"},
                      Refused{"open-url\thttps://example.org/a b", "not an absolute URL"},
                      Refused{"open-url\thttps://example.org/\r", "not an absolute URL"},
                      Refused{"open-url\thttp://[::1/", "not an absolute URL"},
                      Refused{"open-url\thttps://example.org/\xff", "not UTF-8"},
                      Refused{"continue-activity\tweb", "continue-activity takes 2 field(s), got 1"},
                      Refused{"continue-activity\t\thttps://a/", "empty activity type"},
                      Refused{"continue-activity\tweb\x01\t", "control character in the activity type"},
                      Refused{"continue-activity\tweb\tnot a url", "not an absolute URL"},
                      Refused{"orientations\t", "orientations takes 0 field(s), got 1"},
                      Refused{std::string("orientations\0", 13), "not UTF-8"}));

TEST(ReplyLines, DecodeOkFieldsAndErrorReasons) {
  // The comma stays inside one field; only tabs separate the fields of a reply.
  EXPECT_EQ(ControlEncodeReply(ControlReply{true, {"18", "portrait,landscape-left"}, {}}),
            "ok\t18\tportrait,landscape-left\n");
  EXPECT_EQ(ControlEncodeReply(ControlReply{false, {}, "request too long"}), "error\trequest too long\n");

  auto ok = ControlDecodeReply("ok\ttrue");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->fields, std::vector<std::string>{"true"});
  // A tab at the end gives an empty last field, which must not be dropped: the reply has two
  // fields, "0" and "".
  auto emptyNames = ControlDecodeReply("ok\t0\t");
  ASSERT_TRUE(emptyNames);
  EXPECT_EQ(emptyNames->fields, (std::vector<std::string>{"0", ""}));
  // Unlike the fields of an ok reply, the reason is everything after the first tab, so a tab
  // within it is kept.
  auto error = ControlDecodeReply("error\tbad\tthing");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->ok);
  EXPECT_EQ(error->reason, "bad\tthing");
  // "error" without a tab is no reply at all, and "OK" shows that the case counts here too.
  for (const char* garbage : {"", "OK\ttrue", "error", "fine", "ok\t\xff"})
    EXPECT_FALSE(ControlDecodeReply(garbage)) << garbage;
}

TEST(SocketPath, OneSocketPerContainerInTheRuntimeFolder) {
  TempContainer container;
  std::string path = ControlSocketPath("/home/a/.local/share/Tavrel");
  // The first 16 hex digits of SHA-256("/home/a/.local/share/Tavrel").
  EXPECT_EQ(path, container.runtimeDir() + "/tavrel/control-" + "89f7d2d634438166" + ".sock");
  // Another container gives another digest, so two containers do not meet on one socket.
  EXPECT_NE(ControlSocketPath("/home/b/.local/share/Tavrel"), path);
  // The lock is the container's own, whatever the runtime folder.
  EXPECT_EQ(ControlSocketLockPath("/home/a/.local/share/Tavrel"), "/home/a/.local/share/Tavrel/.instance.lock");
  // Slashes at the end are cut, so both spellings of a container lead to the same lock.
  EXPECT_EQ(ControlSocketLockPath("/home/a/.local/share/Tavrel//"), "/home/a/.local/share/Tavrel/.instance.lock");

  ::setenv("XDG_RUNTIME_DIR", (container.runtimeDir() + "//").c_str(), 1);
  EXPECT_EQ(ControlSocketDirectory(), container.runtimeDir() + "/tavrel");
  // An empty or relative value counts as if the variable were not set, and the folder in /tmp
  // carries the user id instead.
  for (const char* unusable : {"", "relative/run"}) {
    ::setenv("XDG_RUNTIME_DIR", unusable, 1);
    EXPECT_EQ(ControlSocketDirectory(), "/tmp/tavrel-" + std::to_string(::getuid())) << unusable;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ControlSocketDirectory(), "/tmp/tavrel-" + std::to_string(::getuid()));
}

// An absolute path of exactly `length` bytes.
std::string pathOfLength(size_t length) { return "/run/" + std::string(length - 5, 'd'); }

struct DirectoryCase {
  std::string name;
  std::optional<std::string> runtimeDir;  // XDG_RUNTIME_DIR, when set
  std::string directory;                  // the folder of the control sockets of user 1000
};
// Shows a case by its name; the long paths would drown the output.
void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.name; }

class SocketDirectory : public ::testing::TestWithParam<DirectoryCase> {};

// The instance and its clients agree because both ask ControlSocketDirectory(); what it answers must
// also fit a socket address, or the instance could not bind where its clients look.
TEST_P(SocketDirectory, IsTheRuntimeFolderWhenItsSocketPathFitsElseTheUsersFolderInTmp) {
  const DirectoryCase& c = GetParam();
  // A null pointer stands for a variable that is not set, which is a case apart from one set to an
  // empty text.
  const char* runtimeDir = c.runtimeDir ? c.runtimeDir->c_str() : nullptr;
  // The user id is passed in, so the expected folder can be written down as text whoever runs the
  // test.
  EXPECT_EQ(ControlSocketDirectoryFor(runtimeDir, 1000), c.directory);

  TempContainer container;  // restores XDG_RUNTIME_DIR when it goes
  if (runtimeDir)
    ::setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  // ControlSocketDirectory() uses the id of the real user, so the expected value is worked out
  // again with that id and not with 1000.
  std::string own = ControlSocketDirectoryFor(runtimeDir, ::getuid());
  EXPECT_EQ(ControlSocketDirectory(), own);
  std::string socket = ControlSocketPath(container.container());
  EXPECT_EQ(fs::path(socket).parent_path(), own);
  // The lock stays in the container even when the socket moves to /tmp.
  EXPECT_EQ(fs::path(ControlSocketLockPath(container.container())).parent_path(), container.container());
  // Holds for the real user's folder as well, whose id may have another number of digits than
  // 1000.
  EXPECT_LE(socket.size(), kControlSocketPathLimit) << socket;
}

// A socket path is its folder and "/control-<16 hex digits>.sock", 30 bytes: with "/tavrel" a runtime
// folder of 70 bytes gives exactly the 107 a socket address holds.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketDirectory,
    ::testing::Values(DirectoryCase{"Unset", std::nullopt, "/tmp/tavrel-1000"},
                      DirectoryCase{"Empty", "", "/tmp/tavrel-1000"},
                      DirectoryCase{"Relative", "run/user/1000", "/tmp/tavrel-1000"},
                      DirectoryCase{"Absolute", "/run/user/1000", "/run/user/1000/tavrel"},
                      DirectoryCase{"TrailingSlashes", "/run/user/1000//", "/run/user/1000/tavrel"},
                      DirectoryCase{"LongestThatFits", pathOfLength(70), pathOfLength(70) + "/tavrel"},
                      DirectoryCase{"LongestThatFitsWithTrailingSlashes", pathOfLength(70) + "///",
                                    pathOfLength(70) + "/tavrel"},
                      DirectoryCase{"OneByteTooLong", pathOfLength(71), "/tmp/tavrel-1000"},
                      DirectoryCase{"FarTooLong", pathOfLength(200), "/tmp/tavrel-1000"}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return info.param.name; });

// A newcomer's TMPDIR may be deep: a test's container stays in it, and its runtime folder still holds
// a socket path, in a folder of its own.
TEST(SocketPath, ATestContainerHoldsItsSocketWhereverTMPDIRIs) {
  TempContainer outer;
  // The folder name alone takes 100 bytes. With "/tavrel" and the 30 bytes of the socket name that
  // makes at least 137, over the limit of 107, so a runtime folder inside it could not hold a
  // socket.
  std::string deep = outer.dataHome() + "/" + std::string(100, 't');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  const char* previous = std::getenv("TMPDIR");
  // Copied into a string of its own, because a later setenv may change or free what getenv pointed
  // to.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", deep.c_str(), 1);
  {
    // Lives in an inner block, so it is gone again before TMPDIR gets its former value back.
    TempContainer container;
    EXPECT_EQ(container.dataHome().rfind(deep + "/", 0), 0u) << container.dataHome();
    // The folder in /tmp that serves as a fallback is not used: the test's own runtime folder is
    // short enough.
    EXPECT_EQ(ControlSocketDirectory(), container.runtimeDir() + "/tavrel");
    EXPECT_LE(ControlSocketPath(container.container()).size(), kControlSocketPathLimit);
    struct stat st {};
    // lstat does not follow a link, so a symbolic link to a folder would not pass the check below.
    ASSERT_EQ(::lstat(container.runtimeDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits too, so the mode must be 0700 and
    // nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// Each test gets a fresh runtime folder in which "tavrel" does not exist yet, so it can put there
// whatever it wants to have checked.
class Folder : public ::testing::Test {
 protected:
  std::string dir() const { return container_.runtimeDir() + "/tavrel"; }
  TempContainer container_;
};

TEST_F(Folder, IsMadeWithMode0700AndThenAccepted) {
  // With false the folder is only checked and not made, so a missing one is an error; with true it
  // is created.
  EXPECT_EQ(ControlSocketPrepareDirectory(dir(), false).message(),
            "cannot use the control socket folder " + dir() + ": No such file or directory");
  EXPECT_TRUE(ControlSocketPrepareDirectory(dir(), true).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ControlSocketPrepareDirectory(dir(), true).ok()) << "an existing fit folder is kept";
}

TEST_F(Folder, ASymbolicLinkIsRefusedEvenToAFitFolder) {
  std::string elsewhere = container_.dataHome() + "/elsewhere";
  // The target is itself a folder of mode 0700, so the link is the only thing left to refuse.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, dir());
  EXPECT_EQ(ControlSocketPrepareDirectory(dir(), true).message(),
            dir() + " is a symbolic link; refusing to use it for the control socket");
}

TEST_F(Folder, AFileOrAnOpenFolderIsRefused) {
  TempContainer::writeFile(dir(), "");
  EXPECT_EQ(ControlSocketPrepareDirectory(dir(), true).message(),
            dir() + " is not a folder; refusing to use it for the control socket");
  // The file has to go before a folder can take its name.
  fs::remove(dir());
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  // Set with chmod, because the umask may take bits away from the mode given to mkdir but leaves
  // chmod alone.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  EXPECT_EQ(ControlSocketPrepareDirectory(dir(), true).message(),
            dir() +
                " has mode 0755, so others may enter it; refusing to use it for the control socket (it must be "
                "0700)");
}

TEST_F(Folder, AFolderOfAnotherUserIsRefused) {
  // chown to another user needs root, so the test is skipped for anyone else. That is also why the
  // expected message names this user as 0.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  // Mode 0700 leaves the owner as the only ground for refusing the folder.
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  EXPECT_EQ(ControlSocketPrepareDirectory(dir(), true).message(),
            dir() + " belongs to user 65534, not to this user (0); refusing to use it for the control socket");
}

// A missing folder and a missing socket both mean that no instance runs. A caller needs
// ControlNobodyListens() to tell this from a real failure.
TEST(Client, ReportsNoInstanceWhenNobodyListens) {
  TempContainer container;
  std::string path = ControlSocketPath(container.container());
  Result<ControlReply> missingFolder = ControlExchange(path, ControlOrientations{});
  ASSERT_FALSE(missingFolder.ok());
  EXPECT_TRUE(ControlNobodyListens(missingFolder.status())) << missingFolder.status().message();
  // Now the folder exists and is fit, so the second exchange gets as far as the socket itself.
  ASSERT_TRUE(ControlSocketPrepareDirectory(ControlSocketDirectory(), true).ok());
  Result<ControlReply> missingSocket = ControlExchange(path, ControlOrientations{});
  ASSERT_FALSE(missingSocket.ok());
  EXPECT_TRUE(ControlNobodyListens(missingSocket.status())) << missingSocket.status().message();
  EXPECT_EQ(missingSocket.status().message(), "nobody answers at " + path);
}

// The client checks the folder as the instance does. The refusal must not read as nobody
// listening, or a caller would take a folder it may not use for an instance that is not running.
TEST(Client, RefusesAnUnsafeFolder) {
  TempContainer container;
  std::string elsewhere = container.dataHome() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, ControlSocketDirectory());
  Result<ControlReply> result = ControlExchange(ControlSocketPath(container.container()), ControlOrientations{});
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(ControlNobodyListens(result.status()));
  // Only part of the message is compared, since the text around it may differ between the client
  // and the check.
  EXPECT_NE(result.status().message().find("is a symbolic link"), std::string::npos) << result.status().message();
}

}  // namespace
