// The web globals on the engine in this process, where a test can do what no bundle can: call a
// getter from another realm, and collect the garbage at a moment of its choosing.
#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/js_value.h"
#include "platform/web/web_core.h"

// Not in the public headers, but exported by the engine's library: a whole collection, now.
extern "C" JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace {

// A global object of its own with the web globals installed, in `group`.
class Realm {
 public:
  explicit Realm(JSContextGroupRef group) : ctx_(JSGlobalContextCreateInGroup(group, nullptr)) {
    InstallWebGlobals(ctx_);
  }
  ~Realm() { JSGlobalContextRelease(ctx_); }
  Realm(const Realm&) = delete;
  Realm& operator=(const Realm&) = delete;

  JSGlobalContextRef ctx() const { return ctx_; }

  // The value of `source`; null when it threw, with what it threw in `thrown`.
  JSValueRef value(const std::string& source, std::string* thrown = nullptr) {
    JSValueRef exception = nullptr;
    JSValueRef result = JSEvaluateScript(ctx_, js::String(source).get(), nullptr, nullptr, 1, &exception);
    if (exception && thrown) *thrown = js::describeException(ctx_, exception);
    return exception ? nullptr : result;
  }

  // The value of `source` as text, or "threw" and what.
  std::string text(const std::string& source) {
    std::string thrown;
    JSValueRef result = value(source, &thrown);
    return result ? js::toReadableString(ctx_, result) : "threw " + thrown;
  }

  void set(const char* name, JSValueRef value) {
    JSObjectSetProperty(ctx_, JSContextGetGlobalObject(ctx_), js::String(name).get(), value, kJSPropertyAttributeNone,
                        nullptr);
  }

 private:
  JSGlobalContextRef ctx_;
};

class WebGlobalsOnTheEngine : public ::testing::Test {
 protected:
  ~WebGlobalsOnTheEngine() override { JSContextGroupRelease(group_); }

  JSContextGroupRef group_ = JSContextGroupCreate();
};

TEST_F(WebGlobalsOnTheEngine, AGetterCalledFromAnotherRealmMakesItsGroupInItsOwnRealm) {
  Realm a(group_), b(group_);
  b.set("getURL", a.value("Object.getOwnPropertyDescriptor(globalThis, 'URL').get"));
  EXPECT_EQ(b.text("const U = Reflect.apply(getURL, undefined, []); typeof U"), "function");
  // b's own URL still stands; a's is made, and is the one b got.
  EXPECT_EQ(b.text("typeof Object.getOwnPropertyDescriptor(globalThis, 'URL').get"), "function");
  EXPECT_EQ(a.text("typeof Object.getOwnPropertyDescriptor(globalThis, 'URL').get"), "undefined");
  EXPECT_TRUE(JSValueIsStrictEqual(b.ctx(), b.value("U"), a.value("URL")));
  EXPECT_EQ(b.text("U === URL"), "false");
  EXPECT_EQ(b.text("new U('HTTP://A.example/b').href"), "http://a.example/b");
  EXPECT_EQ(b.text("new URL('HTTP://B.example/').href"), "http://b.example/");
}

TEST_F(WebGlobalsOnTheEngine, WhatTheGroupsShareOutlivesTheGettersThatHeldIt) {
  Realm realm(group_);
  // atob's group is made, and every getter that still stood is deleted: only that group's functions
  // hold what the groups share when the garbage is collected.
  EXPECT_EQ(realm.text("btoa('x')"), "eA==");
  EXPECT_EQ(realm.text("for (const name of ['URL', 'URLSearchParams', 'TextEncoder', 'TextDecoder', "
                       "'structuredClone', 'DOMException', 'Event', 'EventTarget', 'AbortController', "
                       "'AbortSignal', 'performance', 'queueMicrotask']) delete globalThis[name]; typeof URL"),
            "undefined");
  JSSynchronousGarbageCollectForDebugging(realm.ctx());
  // atob makes DOMException when it first needs it, without putting it back as a global.
  EXPECT_EQ(
      realm.text("try { atob('*'); } catch (e) { [e.name, e.code, e instanceof Error, typeof DOMException].join(); }"),
      "InvalidCharacterError,5,true,undefined");
  JSSynchronousGarbageCollectForDebugging(realm.ctx());
  // The same DOMException for both groups, made once.
  EXPECT_EQ(realm.text("let first; try { atob('*'); } catch (e) { first = e.constructor; } "
                       "try { btoa('\\u0100'); } catch (e) { e.constructor === first; }"),
            "true");
}

}  // namespace
