// structuredClone: a group of the web globals (platform/web/web_core.h).
"use strict";
{
  const web = this;
  const domException = (message, name) => new (web.use("DOMException"))(message, name);
  const dataCloneError = (what) => domException(`${what} could not be cloned.`, "DataCloneError");

  const errorTypes = { Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError };
  const uncloneable = [Promise, WeakMap, WeakSet, typeof WeakRef === "function" ? WeakRef : Promise];
  // The objects of the web classes; there is none before its class is made.
  const isWebObject = (v) =>
    ["DOMException", "EventTarget", "Event"].some((name) => {
      const type = web.made(name);
      return type !== undefined && v instanceof type;
    });
  function structuredClone(value, options) {
    if (arguments.length === 0) throw new TypeError('The "value" argument must be specified');
    const memory = new Map();
    const transfer = options && options.transfer ? [...options.transfer] : [];
    for (const buffer of transfer) {
      if (!(buffer instanceof ArrayBuffer)) throw dataCloneError(String(buffer));
      if (memory.has(buffer)) throw domException("An ArrayBuffer is transferred twice.", "DataCloneError");
      memory.set(buffer, null);
    }
    for (const buffer of transfer) memory.set(buffer, buffer.transfer());
    return clone(value);

    function clone(v) {
      if (typeof v === "symbol") throw dataCloneError(String(v));
      if (typeof v === "function") throw dataCloneError(String(v));
      if (typeof v !== "object" || v === null) return v;
      if (memory.has(v)) return memory.get(v);
      let out;
      if (Array.isArray(v)) {
        out = new Array(v.length);
      } else if (v instanceof Date) {
        out = new Date(v.getTime());
      } else if (v instanceof RegExp) {
        out = new RegExp(v.source, v.flags);
      } else if (v instanceof ArrayBuffer) {
        out = v.slice(0);
      } else if (ArrayBuffer.isView(v)) {
        const buffer = clone(v.buffer);
        out = v instanceof DataView ? new DataView(buffer, v.byteOffset, v.byteLength)
                                   : new globalThis[v[Symbol.toStringTag]](buffer, v.byteOffset, v.length);
        memory.set(v, out);
        return out;
      } else if (v instanceof Map) {
        out = new Map();
        memory.set(v, out);
        for (const [key, entry] of v) out.set(clone(key), clone(entry));
        return out;
      } else if (v instanceof Set) {
        out = new Set();
        memory.set(v, out);
        for (const entry of v) out.add(clone(entry));
        return out;
      } else if (v instanceof Error) {
        const type = Object.prototype.hasOwnProperty.call(errorTypes, v.name) ? errorTypes[v.name] : Error;
        out = Object.create(type.prototype);
        memory.set(v, out);
        const message = Object.getOwnPropertyDescriptor(v, "message");
        if (message && "value" in message)
          Object.defineProperty(out, "message", { value: String(message.value), writable: true, configurable: true });
        if (typeof v.stack === "string")
          Object.defineProperty(out, "stack", { value: v.stack, writable: true, configurable: true });
        if (Object.prototype.hasOwnProperty.call(v, "cause"))
          Object.defineProperty(out, "cause", { value: clone(v.cause), writable: true, configurable: true });
        return out;
      } else if (v instanceof Boolean || v instanceof Number || v instanceof String ||
                 (typeof BigInt === "function" && v instanceof BigInt)) {
        out = Object(v.valueOf());
      } else if (uncloneable.some((type) => v instanceof type) || isWebObject(v)) {
        throw dataCloneError(`#<${v.constructor.name}>`);
      } else {
        out = {};
      }
      memory.set(v, out);
      for (const key of Object.keys(v)) out[key] = clone(v[key]);
      return out;
    }
  }
  ({ structuredClone });
}
