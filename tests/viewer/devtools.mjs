// What the scripts that drive headless Chromium share: PNG decoding and encoding, and a
// browser on the DevTools protocol's pipe.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

// ---- PNG decoding (8-bit RGB and RGBA, not interlaced), for screenshots and pyramid images.

function paeth(a, b, c) {
  const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// { width, height, rgba: Uint8Array } with alpha 255 for RGB images.
export function decodePng(bytes) {
  let offset = 8, width = 0, height = 0, type = 0;
  const idat = [];
  while (offset < bytes.length) {
    const length = bytes.readUInt32BE(offset);
    const kind = bytes.toString("latin1", offset + 4, offset + 8);
    const data = bytes.subarray(offset + 8, offset + 8 + length);
    if (kind === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      type = data[9];
      if (data[8] !== 8 || (type !== 2 && type !== 6) || data[12] !== 0) {
        throw new Error(`PNG kind not handled: depth ${data[8]}, type ${type}`);
      }
    } else if (kind === "IDAT") {
      idat.push(data);
    }
    offset += 12 + length;
  }
  const channels = type === 6 ? 4 : 3, stride = width * channels;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const rows = new Uint8Array(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? rows[y * stride + i - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? rows[(y - 1) * stride + i - channels] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      rows[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; ++p) {
    for (let k = 0; k < 3; ++k) rgba[4 * p + k] = rows[p * channels + k];
    rgba[4 * p + 3] = channels === 4 ? rows[p * channels + 3] : 255;
  }
  return { width, height, rgba };
}

// ---- A browser on the DevTools protocol's pipe: messages as JSON, each ended by a NUL.

export class Browser {
  // Everything the browser writes goes below `scratch`: its profile; the folder of its
  // single-instance socket, which it keeps in the temporary folder and, being killed at the
  // end, would leave behind there; its crash reports and settings caches, which would go to
  // the user's home.
  constructor(scratch) {
    const userDataDir = path.join(scratch, "profile");
    const tmpDir = path.join(scratch, "browser-tmp");
    const home = path.join(scratch, "browser-home");
    fs.mkdirSync(tmpDir);
    fs.mkdirSync(home);
    const flags = [
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--force-color-profile=srgb", "--force-device-scale-factor=1", "--hide-scrollbars",
      `--user-data-dir=${userDataDir}`, "--remote-debugging-pipe", "--window-size=800,600",
    ];
    if (process.getuid && process.getuid() === 0) {
      flags.push("--no-sandbox");  // Chromium refuses to start its sandbox as root
    }
    flags.push("about:blank");
    this.process = spawn("chromium", flags, {
      stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], detached: true,
      env: {
        ...process.env, TMPDIR: tmpDir, XDG_CONFIG_HOME: path.join(home, "config"),
        XDG_CACHE_HOME: path.join(home, "cache"),
      },
    });
    this.stderr = "";
    this.process.stderr.on("data", (chunk) => { this.stderr += chunk; });
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.buffer = "";
    this.exited = new Promise((resolve) => this.process.on("exit", resolve));
    this.process.stdio[4].on("data", (chunk) => this.receive(chunk));
    this.process.on("exit", (code, signal) => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`the browser ended (${code ?? signal}): ${this.stderr.slice(-2000)}`));
      }
      this.pending.clear();
    });
  }
  receive(chunk) {
    this.buffer += chunk.toString("utf8");
    let end;
    while ((end = this.buffer.indexOf("\0")) >= 0) {
      const message = JSON.parse(this.buffer.slice(0, end));
      if (process.env.VIEWER_TEST_DEBUG) console.error(`< ${message.id ?? message.method}`);
      this.buffer = this.buffer.slice(end + 1);
      if (message.id !== undefined && this.pending.has(message.id)) {
        const { resolve, reject } = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) reject(new Error(JSON.stringify(message.error)));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of this.listeners) listener(message);
      }
    }
  }
  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    if (process.env.VIEWER_TEST_DEBUG) console.error(`> ${id} ${method}`);
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.process.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }
  // The first event of `method` on the session for which `test` holds.
  waitFor(method, sessionId, test = () => true) {
    return new Promise((resolve) => {
      const listener = (message) => {
        if (message.method === method && message.sessionId === sessionId && test(message.params)) {
          this.listeners.splice(this.listeners.indexOf(listener), 1);
          resolve(message.params);
        }
      };
      this.listeners.push(listener);
    });
  }
  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      try { process.kill(-this.process.pid, "SIGKILL"); } catch (error) { /* gone already */ }
    }
    await this.exited;
  }
}

// ---- PNG encoding: 8-bit RGBA, rows unfiltered.

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(kind, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(kind, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A PNG file of `width` x `height` pixels, each [r, g, b, a] as `pixel(x, y)` gives it.
export function encodePng(width, height, pixel) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  const raw = Buffer.alloc(height * (1 + 4 * width));
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) raw.set(pixel(x, y), y * (1 + 4 * width) + 1 + 4 * x);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
                        chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}
