// atob and btoa: a group of the web globals (platform/web/web_core.h).
"use strict";
{
  const web = this;
  const domException = (message, name) => new (web.use("DOMException"))(message, name);

  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  function btoa(data) {
    if (arguments.length === 0) throw new TypeError('The "data" argument must be specified');
    const text = String(data);
    let out = "";
    for (let i = 0; i < text.length; i += 3) {
      const a = text.charCodeAt(i);
      const b = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      const c = i + 2 < text.length ? text.charCodeAt(i + 2) : 0;
      if (a > 0xff || b > 0xff || c > 0xff) throw domException("Invalid character", "InvalidCharacterError");
      const bits = (a << 16) | (b << 8) | c;
      out += alphabet[bits >> 18] + alphabet[(bits >> 12) & 63];
      out += i + 1 < text.length ? alphabet[(bits >> 6) & 63] : "=";
      out += i + 2 < text.length ? alphabet[bits & 63] : "=";
    }
    return out;
  }
  function atob(data) {
    if (arguments.length === 0) throw new TypeError('The "data" argument must be specified');
    let text = String(data).replace(/[\t\n\f\r ]+/g, "");
    if (text.length % 4 === 0) text = text.replace(/==?$/, "");
    if (text.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(text))
      throw domException("The string to be decoded is not correctly encoded.", "InvalidCharacterError");
    const codes = [];
    let out = "";
    let bits = 0;
    let count = 0;
    for (let i = 0; i < text.length; ++i) {
      bits = (bits << 6) | alphabet.indexOf(text[i]);
      count += 6;
      if (count >= 8) {
        count -= 8;
        codes.push((bits >> count) & 0xff);
        if (codes.length === 8192) {
          out += String.fromCharCode.apply(null, codes);
          codes.length = 0;
        }
      }
    }
    return out + String.fromCharCode.apply(null, codes);
  }
  ({ atob, btoa });
}
