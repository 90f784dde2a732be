// Event, EventTarget, AbortController and AbortSignal: a group of the web globals (platform/web/web_core.h).
"use strict";
{
  const web = this;
  const report = (where, error) => web.report(where, error);
  const timers = { setTimeout: globalThis.setTimeout };
  const domException = (message, name) => new (web.use("DOMException"))(message, name);

  let setEventTarget;
  class Event {
    #type;
    #bubbles;
    #cancelable;
    #canceled = false;
    #stopped = false;
    #target = null;
    #current = null;
    #timeStamp = web.now();
    constructor(type, init) {
      if (arguments.length === 0) throw new TypeError('The "type" argument must be specified');
      this.#type = String(type);
      this.#bubbles = Boolean(init && init.bubbles);
      this.#cancelable = Boolean(init && init.cancelable);
    }
    get type() {
      return this.#type;
    }
    get bubbles() {
      return this.#bubbles;
    }
    get cancelable() {
      return this.#cancelable;
    }
    get composed() {
      return false;
    }
    get defaultPrevented() {
      return this.#canceled;
    }
    get returnValue() {
      return !this.#canceled;
    }
    get target() {
      return this.#target;
    }
    get currentTarget() {
      return this.#current;
    }
    get srcElement() {
      return this.#target;
    }
    get eventPhase() {
      return this.#current ? 2 : 0;
    }
    get isTrusted() {
      return false;
    }
    get timeStamp() {
      return this.#timeStamp;
    }
    preventDefault() {
      if (this.#cancelable) this.#canceled = true;
    }
    stopPropagation() {}
    stopImmediatePropagation() {
      this.#stopped = true;
    }
    composedPath() {
      return this.#current ? [this.#current] : [];
    }
    static {
      // (event, target, current) for a dispatch; returns whether a listener stopped it.
      setEventTarget = (event, target, current) => {
        event.#target = target;
        event.#current = current;
        return event.#stopped;
      };
    }
  }
  Object.assign(Event, { NONE: 0, CAPTURING_PHASE: 1, AT_TARGET: 2, BUBBLING_PHASE: 3 });

  const flag = (options, name) => (typeof options === "boolean" ? name === "capture" && options : Boolean(options && options[name]));
  class EventTarget {
    #listeners = new Map();  // type -> [{ callback, capture, once, removed }]
    #dispatching = false;
    addEventListener(type, callback, options) {
      if (callback === null || callback === undefined) return;
      if (typeof callback !== "function" && typeof callback !== "object")
        throw new TypeError('The "listener" argument must be a function or an object');
      type = String(type);
      const capture = flag(options, "capture");
      const signal = options && typeof options === "object" ? options.signal : undefined;
      if (signal !== undefined && signal.aborted) return;
      if (!this.#listeners.has(type)) this.#listeners.set(type, []);
      const entries = this.#listeners.get(type);
      if (entries.some((e) => e.callback === callback && e.capture === capture)) return;
      entries.push({ callback, capture, once: flag(options, "once"), removed: false });
      if (signal !== undefined) signal.addEventListener("abort", () => this.removeEventListener(type, callback, { capture }));
    }
    removeEventListener(type, callback, options) {
      const entries = this.#listeners.get(String(type));
      if (entries === undefined) return;
      const capture = flag(options, "capture");
      const index = entries.findIndex((e) => e.callback === callback && e.capture === capture);
      if (index < 0) return;
      entries[index].removed = true;
      entries.splice(index, 1);
    }
    dispatchEvent(event) {
      if (!(event instanceof Event)) throw new TypeError('The "event" argument must be an instance of Event');
      if (this.#dispatching) throw domException("The event is already being dispatched", "InvalidStateError");
      this.#dispatching = true;
      setEventTarget(event, this, this);
      try {
        for (const entry of [...(this.#listeners.get(event.type) || [])]) {
          if (entry.removed) continue;
          if (entry.once) this.removeEventListener(event.type, entry.callback, { capture: entry.capture });
          try {
            if (typeof entry.callback === "function") entry.callback.call(this, event);
            else if (typeof entry.callback.handleEvent === "function") entry.callback.handleEvent(event);
          } catch (error) {
            report("an event listener", error);
          }
          if (setEventTarget(event, this, this)) break;
        }
      } finally {
        setEventTarget(event, this, null);
        this.#dispatching = false;
      }
      return !event.defaultPrevented;
    }
  }

  // AbortController and AbortSignal

  const constructing = Symbol("AbortSignal");
  let abortSignal;
  class AbortSignal extends EventTarget {
    #aborted = false;
    #reason = undefined;
    #onabort = null;
    #dependents = [];
    constructor(key) {
      if (key !== constructing) throw new TypeError("Illegal constructor");
      super();
    }
    get aborted() {
      return this.#aborted;
    }
    get reason() {
      return this.#reason;
    }
    throwIfAborted() {
      if (this.#aborted) throw this.#reason;
    }
    get onabort() {
      return this.#onabort;
    }
    set onabort(handler) {
      const first = this.#onabort === null;
      this.#onabort = typeof handler === "function" || (handler && typeof handler === "object") ? handler : null;
      if (first && this.#onabort !== null)
        this.addEventListener("abort", (event) => {
          const current = this.#onabort;
          if (typeof current === "function") current.call(this, event);
        });
    }
    #abort(reason) {
      if (this.#aborted) return;
      this.#aborted = true;
      this.#reason = reason === undefined ? domException("This operation was aborted", "AbortError") : reason;
      const dependents = this.#dependents;
      this.#dependents = [];
      this.dispatchEvent(new Event("abort"));
      for (const dependent of dependents) dependent.#abort(this.#reason);
    }
    static abort(reason) {
      const signal = new AbortSignal(constructing);
      signal.#abort(reason);
      return signal;
    }
    static timeout(milliseconds) {
      const delay = Number(milliseconds);
      if (!Number.isFinite(delay) || delay < 0)
        throw new TypeError('The "delay" argument must be a finite number that is not negative');
      const signal = new AbortSignal(constructing);
      timers.setTimeout(() => signal.#abort(domException("The operation was aborted due to timeout", "TimeoutError")), delay);
      return signal;
    }
    static any(signals) {
      const signal = new AbortSignal(constructing);
      for (const source of signals) {
        if (!(source instanceof AbortSignal)) throw new TypeError("AbortSignal.any takes AbortSignals");
        if (source.#aborted) {
          signal.#abort(source.#reason);
          break;
        }
        source.#dependents.push(signal);
      }
      return signal;
    }
    static {
      abortSignal = (signal, reason) => signal.#abort(reason);
    }
  }
  class AbortController {
    #signal = new AbortSignal(constructing);
    get signal() {
      return this.#signal;
    }
    abort(reason) {
      abortSignal(this.#signal, reason);
    }
  }
  ({ Event, EventTarget, AbortController, AbortSignal });
}
