// queueMicrotask: a group of the web globals (platform/web/web_core.h).
"use strict";
{
  // A callback runs as a reaction of a promise that is already settled: next in the microtask queue,
  // in order with promise reactions. What it throws is logged.
  const web = this;
  const settled = Promise.resolve();
  const then = Promise.prototype.then;
  function queueMicrotask(callback) {
    if (typeof callback !== "function") throw new TypeError('The "callback" argument must be of type function');
    then.call(settled, () => {
      try {
        callback();
      } catch (error) {
        web.report("a microtask", error);
      }
    });
  }
  ({ queueMicrotask });
}
