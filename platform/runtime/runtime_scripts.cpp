#include "platform/runtime/runtime_scripts.h"

#include <deque>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/no_destructor.h"
#include "platform/runtime/js_value.h"

namespace runtime_scripts {
namespace {

struct Registry {
  std::mutex mutex;
  std::deque<Script> scripts;  // a script stays where it is as others are added
  std::vector<Installer> installers;
};

// Never destroyed: a start that a script thread makes while the process exits may still read it.
Registry& registry() {
  static NoDestructor<Registry> instance;
  return *instance;
}

// Text as the engine's string. The engine decodes UTF-8 a character at a time, at a sixth of what
// evaluating a web group costs; ASCII, which the runtime's scripts are, goes to it as UTF-16 instead,
// which it only copies.
js::String sourceOf(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  unsigned char seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    seen |= static_cast<unsigned char>(text[i]);
    wide[i] = static_cast<unsigned char>(text[i]);
  }
  if (seen >= 0x80) return js::String(text);
  return js::String::adopt(JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(wide.data()), wide.size()));
}

// The function `deferred` of a runtime script: evaluates the script's deferred part.
JSValueRef evaluateDeferred(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t, const JSValueRef[],
                            JSValueRef* exception) noexcept {
  const auto* script = static_cast<const Script*>(JSObjectGetPrivate(function));
  JSValueRef value = nullptr;
  try {
    value = evaluate(ctx, Part{script->deferred, script->deferredURL}, nullptr, exception);
  } catch (const std::exception& e) {
    *exception = js::makeError(ctx, e.what());
  }
  return value ? value : JSValueMakeUndefined(ctx);
}

JSClassRef deferredClass() {
  static const JSClassRef made = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "deferred";
    definition.callAsFunction = &evaluateDeferred;
    return JSClassCreate(&definition);
  }();
  return made;
}

}  // namespace

JSValueRef evaluate(JSContextRef ctx, const Part& part, JSObjectRef thisObject, JSValueRef* exception) {
  js::String script = sourceOf(part.text), url(part.url);
  return JSEvaluateScript(ctx, script.get(), thisObject, url.get(), part.line, exception);
}

bool registerScript(std::string url, std::string source, std::string deferred) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::string deferredURL = url + "/deferred";
  r.scripts.push_back(Script{std::move(url), std::move(source), std::move(deferred), std::move(deferredURL)});
  return true;
}

std::vector<const Script*> scripts() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<const Script*> all;
  for (const Script& script : r.scripts) all.push_back(&script);
  return all;
}

bool registerInstaller(Installer installer) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.installers.push_back(installer);
  return true;
}

void install(JSGlobalContextRef ctx) {
  std::vector<Installer> installers;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    installers = r.installers;
  }
  for (Installer installer : installers) installer(ctx);
}

// Evaluated, or, with a deferred part, run as the body of a function given `deferred`.
JSValueRef run(JSGlobalContextRef ctx, const Script& script) {
  JSValueRef exception = nullptr;
  js::String source(script.source), url(script.url);
  if (script.deferred.empty()) {
    JSEvaluateScript(ctx, source.get(), nullptr, url.get(), 1, &exception);
    return exception;
  }
  js::String parameter("deferred");
  JSStringRef parameters[] = {parameter.get()};
  JSObjectRef body = JSObjectMakeFunction(ctx, nullptr, 1, parameters, source.get(), url.get(), 1, &exception);
  if (!body) return exception;
  JSValueRef deferred = JSObjectMake(ctx, deferredClass(), const_cast<Script*>(&script));
  JSObjectCallAsFunction(ctx, body, nullptr, 1, &deferred, &exception);
  return exception;
}

}  // namespace runtime_scripts
