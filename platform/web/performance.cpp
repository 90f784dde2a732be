// The performance group, made natively: `performance` with now(), timeOrigin and toJSON(), on the
// clock of its start.
#include <stdexcept>

#include "platform/web/web_core.h"

namespace web {
namespace {

// Reports time relative to the Clock of a start, both through the performance object and through a
// plain now on the start's web object. Each callback asks clockOf for the Clock behind its
// receiver and divides by 1000 to give milliseconds. The performance object owns its own copy of
// the Clock, which its finalizer deletes.
JSClassRef performanceClass();

const Clock& clockOf(JSContextRef ctx, JSObjectRef thisObject) {
  // The class test has to come before the cast, because now also runs with the web object as
  // receiver, whose private data is a WebStart. Any other receiver makes clockOfStart throw.
  if (thisObject && JSValueIsObjectOfClass(ctx, thisObject, performanceClass()))
    return *static_cast<Clock*>(JSObjectGetPrivate(thisObject));
  return clockOfStart(ctx, thisObject);
}

JSValueRef now(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t, const JSValueRef[], JSValueRef*) {
  // GLib counts in microseconds, and the fraction is kept: 1500 elapsed gives 1.5.
  return JSValueMakeNumber(ctx,
                           static_cast<double>(g_get_monotonic_time() - clockOf(ctx, thisObject).monotonic) / 1000.0);
}

JSValueRef performanceJSON(JSContextRef ctx, JSObjectRef, JSObjectRef thisObject, size_t, const JSValueRef[],
                           JSValueRef* exception) {
  JSObjectRef json = JSObjectMake(ctx, nullptr, nullptr);
  JSObjectSetProperty(ctx, json, js::String("timeOrigin").get(),
                      JSValueMakeNumber(ctx, static_cast<double>(clockOf(ctx, thisObject).real) / 1000.0),
                      kJSPropertyAttributeNone, exception);
  return json;
}

JSValueRef timeOriginValue(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef*) {
  // This getter is registered without guarded, so it has to stop clockOf's exception itself before
  // it reaches the engine.
  try {
    return JSValueMakeNumber(ctx, static_cast<double>(clockOf(ctx, object).real) / 1000.0);
  } catch (const std::exception&) {
    return JSValueMakeUndefined(ctx);
  }
}

// `performance`: now(), timeOrigin and toJSON().
JSClassRef performanceClass() {
  static const JSClassRef made = [] {
    static const JSStaticFunction functions[] = {
        {"now", &guarded<now>, kJSPropertyAttributeNone},
        {"toJSON", &guarded<performanceJSON>, kJSPropertyAttributeNone},
        {nullptr, nullptr, 0},
    };
    static const JSStaticValue values[] = {
        {"timeOrigin", &timeOriginValue, nullptr, kFixed},
        {nullptr, nullptr, nullptr, 0},
    };
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Performance";
    definition.staticFunctions = functions;
    definition.staticValues = values;
    definition.finalize = [](JSObjectRef object) { delete static_cast<Clock*>(JSObjectGetPrivate(object)); };
    return JSClassCreate(&definition);
  }();
  return made;
}

}  // namespace

JSObjectRef makePerformance(JSContextRef ctx, const Clock& clock) {
  return JSObjectMake(ctx, performanceClass(), new Clock(clock));
}

// webClass copies these entries up to the null name, so the terminator must stay last.
const JSStaticFunction kPerformanceFunctions[] = {
    {"now", &guarded<now>, kFixed},
    {nullptr, nullptr, 0},
};

}  // namespace web
