// TextEncoder and TextDecoder: a group of the web globals (platform/web/web_core.h).
"use strict";
{
  const web = this;

  class TextEncoder {
    get encoding() {
      return "utf-8";
    }
    encode(input = "") {
      return web.encode(String(input));
    }
    encodeInto(source, destination) {
      if (!(destination instanceof Uint8Array)) throw new TypeError('The "dest" argument must be an instance of Uint8Array');
      const [read, written] = web.encodeInto(String(source), destination);
      return { read, written };
    }
  }

  const utf8Labels = new Set(["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"]);
  function bytesOf(input) {
    if (input === undefined) return new Uint8Array(0);
    if (input instanceof ArrayBuffer || (typeof SharedArrayBuffer === "function" && input instanceof SharedArrayBuffer))
      return new Uint8Array(input);
    if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    throw new TypeError('The "input" argument must be an instance of ArrayBuffer or ArrayBufferView');
  }
  class TextDecoder {
    #fatal;
    #ignoreBOM;
    #pending = null;
    #started = false;
    constructor(label = "utf-8", options) {
      const name = String(label).replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, "").toLowerCase();
      if (!utf8Labels.has(name)) throw new RangeError(`The "${label}" encoding is not supported`);
      this.#fatal = Boolean(options && options.fatal);
      this.#ignoreBOM = Boolean(options && options.ignoreBOM);
    }
    get encoding() {
      return "utf-8";
    }
    get fatal() {
      return this.#fatal;
    }
    get ignoreBOM() {
      return this.#ignoreBOM;
    }
    decode(input, options) {
      let bytes = bytesOf(input);
      const stream = Boolean(options && options.stream);
      if (this.#pending !== null) {
        const joined = new Uint8Array(this.#pending.length + bytes.length);
        joined.set(this.#pending);
        joined.set(bytes, this.#pending.length);
        bytes = joined;
      }
      const decoded = web.decode(bytes, this.#fatal, stream);
      if (decoded === null) {
        this.#pending = null;
        this.#started = false;
        throw new TypeError("The encoded data was not valid for encoding utf-8");
      }
      let [text, pending] = decoded;
      this.#pending = pending ? bytes.slice(bytes.length - pending) : null;
      if (!this.#started && text.length > 0) {
        this.#started = true;
        if (!this.#ignoreBOM && text.charCodeAt(0) === 0xfeff) text = text.slice(1);
      }
      if (!stream) {
        this.#pending = null;
        this.#started = false;
      }
      return text;
    }
  }
  ({ TextEncoder, TextDecoder });
}
