"use strict";
{
  const { native, launchOptions } = globalThis.__tavrelRuntime;
  delete globalThis.__tavrelRuntime;
  const components = new Map();
  const listeners = new Map();
  const pendingCalls = new Map();
  const timers = new Map();
  const modules = new Map();
  let nextCall = 1;
  let nextTimer = 1;

  function describe(value) {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value);
    if (typeof value === "object" && value !== null) {
      try {
        return JSON.stringify(value);
      } catch (_) {
        return String(value);
      }
    }
    return String(value);
  }
  const consoleObject = {};
  for (const level of ["log", "info", "warn", "error", "debug"])
    consoleObject[level] = (...values) => native.log(values.map(describe).join(" "), level);

  function addTimer(callback, delay, values, repeats) {
    if (typeof callback !== "function") throw new TypeError("a timer needs a function to call");
    const id = nextTimer++;
    timers.set(id, { callback, values, repeats });
    native.schedule(id, Number(delay) || 0, repeats);
    return id;
  }
  function clearTimer(id) {
    if (timers.delete(id)) native.cancel(id);
  }
  globalThis.console = consoleObject;
  globalThis.setTimeout = (callback, delay, ...values) => addTimer(callback, delay, values, false);
  globalThis.setInterval = (callback, delay, ...values) => addTimer(callback, delay, values, true);
  globalThis.clearTimeout = clearTimer;
  globalThis.clearInterval = clearTimer;

  function promiseMethod(moduleName, index) {
    return (...values) =>
      new Promise((resolve, reject) => {
        const id = nextCall++;
        pendingCalls.set(id, { resolve, reject });
        try {
          native.callAsync(moduleName, index, values, id);
        } catch (error) {
          pendingCalls.delete(id);
          throw error;
        }
      });
  }
  function makeModule(name) {
    const methods = native.moduleMethods(name);
    if (methods === null) return null;
    const module = {};
    methods.forEach(([method, synchronous], index) => {
      module[method] = synchronous ? (...values) => native.callSync(name, index, values) : promiseMethod(name, index);
    });
    return Object.freeze(module);
  }

  globalThis.tavrel = Object.freeze({
    registerComponent(name, component) {
      if (typeof name !== "string" || typeof component !== "function")
        throw new TypeError("registerComponent(name, component) takes a string and a function");
      components.set(name, component);
    },
    module(name) {
      name = String(name);
      if (!modules.has(name)) modules.set(name, makeModule(name));
      return modules.get(name);
    },
    on(eventName, listener) {
      if (typeof eventName !== "string" || typeof listener !== "function")
        throw new TypeError("on(eventName, listener) takes a string and a function");
      if (!listeners.has(eventName)) listeners.set(eventName, new Set());
      const entries = listeners.get(eventName);
      const entry = { listener };
      entries.add(entry);
      return () => {
        entries.delete(entry);
      };
    },
    launchOptions,
  });

  ({
    mount(name, props) {
      const component = components.get(name);
      if (component === undefined) return false;
      component(props);
      return true;
    },
    emit(eventName, body) {
      const entries = listeners.get(eventName);
      if (entries === undefined) return;
      for (const entry of [...entries]) if (entries.has(entry)) entry.listener(body);
    },
    settle(id, fulfilled, value, code, message, details) {
      const call = pendingCalls.get(id);
      if (call === undefined) return;
      pendingCalls.delete(id);
      if (fulfilled) {
        call.resolve(value);
        return;
      }
      const error = new Error(message);
      error.code = code;
      if (details !== undefined) error.details = details;
      call.reject(error);
    },
    fire(id) {
      const timer = timers.get(id);
      if (timer === undefined) return false;
      if (!timer.repeats) timers.delete(id);
      timer.callback(...timer.values);
      return timer.repeats && timers.has(id);
    },
  });
}
