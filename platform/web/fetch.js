"use strict";
// fetch, Headers and Response: the subset applications use, over the native module FetchModule.
// This part runs at every start and stands in for them; their code, fetch_deferred.js, is parsed and
// run through `deferred` (platform/runtime/runtime_scripts.h) when a script first uses one of them,
// so that a start that never fetches pays for neither the module nor the compilation.
// The native functions that take and decode bodies (fetch.h), off the global object before any bundle runs.
const bodies = globalThis.__tavrelFetchNative;
delete globalThis.__tavrelFetchNative;
let made;
function make() {
  if (made === undefined) made = deferred()(bodies);
  return made;
}

globalThis.fetch = function fetch(input, init) {
  return make().fetch(input, init);
};
for (const name of ["Headers", "Response"]) {
  if (globalThis[name] !== undefined) continue;
  const settle = (value) =>
    Object.defineProperty(globalThis, name, { value, writable: true, configurable: true, enumerable: false });
  Object.defineProperty(globalThis, name, {
    configurable: true,
    enumerable: false,
    get() {
      const value = make()[name];
      settle(value);
      return value;
    },
    set: settle,
  });
}
