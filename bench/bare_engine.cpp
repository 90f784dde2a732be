// The bare engine as a program: reads a bundle, evaluates it in a fresh global context and exits. The
// baseline of the shell's cold start, with nothing of the shell in it. It ends the way the shell ends
// at its mount (TAVREL_EXIT_AFTER_MOUNT): at once, without taking the engine apart. Before it ends it
// writes a line to standard output, as the shell logs its mount, so that process_bench can time both
// to that point as well as to the process's end.
//
// bare_engine BUNDLE   exit status 0, 1 when the bundle threw, 2 when it cannot be read
#include <JavaScriptCore/JavaScript.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUNDLE\n", argv[0]);
    return 2;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(argv[1], &contents, &length, nullptr)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  JSStringRef source = JSStringCreateWithUTF8CString(contents);
  g_free(contents);
  // Named by its file URL, as the shell names the bundles it runs.
  gchar* absolute = g_canonicalize_filename(argv[1], nullptr);
  gchar* uri = g_filename_to_uri(absolute, nullptr, nullptr);
  JSStringRef url = JSStringCreateWithUTF8CString(uri ? uri : absolute);
  g_free(uri);
  g_free(absolute);
  JSValueRef exception = nullptr;
  JSEvaluateScript(context, source, nullptr, url, 1, &exception);
  JSStringRelease(url);
  JSStringRelease(source);
  std::fflush(nullptr);
  if (exception) {
    std::fprintf(stderr, "%s: the bundle threw\n", argv[0]);
    ::_exit(1);
  }
  std::fputs(bench::kBareEngineEvaluated, stdout);
  std::fflush(stdout);
  ::_exit(0);
}
