// The viewer page served by `mapbuild --serve=0` in headless Chromium: opens
// http://127.0.0.1:<port>/<name>.html on the example map, repaints and saves a tile image, and
// checks that the page shows the new pixels without a navigation, that only the images the build
// replaced are fetched again, that a failed build's line stands in a banner until the next good
// build, how soon each new image is swapped in after the event that names it, and that a
// repainted layer makes the page forget only the replaced chunks' tile numbers and take the new
// legend. Starts
// everything in a scratch folder and stops it and removes the folder however the test ends.
//
// node served_viewer_test.mjs MAPBUILD EXAMPLE_FOLDER
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Browser, decodePng, encodePng } from "./devtools.mjs";

const [mapbuild, exampleFolder] = process.argv.slice(2).map((a) => path.resolve(a));
if (!mapbuild || !exampleFolder) {
  console.error("usage: node served_viewer_test.mjs MAPBUILD EXAMPLE_FOLDER");
  process.exit(2);
}

let failures = 0;
function check(condition, what) {
  if (!condition) {
    ++failures;
    console.error(`FAILED: ${what}`);
  }
}

// Resolves with what `test` returns once it returns something, checking every 20 ms for
// `seconds` at most; rejects then.
async function until(what, test, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "served-viewer-test-"));
let browser = null, server = null;
try {
  const work = path.join(scratch, "isle");
  fs.cpSync(exampleFolder, work, { recursive: true });
  server = spawn(mapbuild, ["--serve=0"], { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  server.stdout.on("data", (chunk) => { out += chunk; });
  server.stderr.on("data", (chunk) => { err += chunk; });
  const builtLines = () => err.split("\n").filter((line) => line.startsWith("mapbuild: "));
  const serving = await until("the serving line", () => /serving (http:\S+)\n/.exec(out));
  const pageUrl = serving[1];
  check(/^http:\/\/127\.0\.0\.1:\d+\/isle\.html$/.test(pageUrl), `the serving line: ${pageUrl}`);
  const pyramidImage = (z, x, y) =>
    decodePng(fs.readFileSync(path.join(work, "map", "isle_tiles", `${z}/${x}/${y}.png`)));
  const top = 3;  // the example: 64 x 48 tiles of 32 px, 2048 x 1536 pixels

  browser = new Browser(scratch);
  const targets = await browser.send("Target.getTargets");
  const page = targets.targetInfos.find((t) => t.type === "page");
  const { sessionId } = await browser.send("Target.attachToTarget",
                                           { targetId: page.targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  // Every response the page gets, with where it came from.
  let responses = [], navigations = 0;
  const sent = new Map();
  browser.listeners.push((message) => {
    if (message.sessionId !== sessionId) return;
    if (message.method === "Network.requestWillBeSent") {
      sent.set(message.params.requestId, message.params.request.url);
    } else if (message.method === "Network.responseReceived") {
      const { response } = message.params;
      responses.push({ url: response.url, status: response.status,
                       cached: response.fromDiskCache || response.fromMemoryCache });
    } else if (message.method === "Page.frameNavigated") {
      ++navigations;
    }
  });
  await send("Network.enable");
  await send("Page.enable");
  await send("Runtime.enable");
  await send("Emulation.setDeviceMetricsOverride",
             { width: 800, height: 600, deviceScaleFactor: 1, mobile: false });
  const evaluate = async (expression) => {
    const result = await send("Runtime.evaluate",
                              { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) {
      throw new Error(`in the page: ${JSON.stringify(result.exceptionDetails)}`);
    }
    return result.result.value;
  };
  const tilesLoaded = `new Promise((resolve) => {
      const layer = window.tileMapViewer.layer;
      const done = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
      const check = () => layer.isLoading() ? layer.once("load", check) : done();
      check();
    })`;

  // At level Z centred on map pixel (cx, cy): screen pixel (sx, sy) is map pixel
  // (cx - 400 + sx, cy - 300 + sy). The screen pixels that differ from the pyramid's images.
  const cx = 1037, cy = 771;
  async function pixelsWrong() {
    const shot = await send("Page.captureScreenshot", { format: "png" });
    const screen = decodePng(Buffer.from(shot.data, "base64"));
    const images = new Map();
    let wrong = 0;
    for (let sy = 60; sy < 540; ++sy) {
      for (let sx = 60; sx < 740; ++sx) {
        const mx = cx - 400 + sx, my = cy - 300 + sy;
        const key = `${Math.floor(mx / 256)}/${Math.floor(my / 256)}`;
        if (!images.has(key)) images.set(key, pyramidImage(top, Math.floor(mx / 256), Math.floor(my / 256)));
        const image = images.get(key);
        const i = 4 * ((my % 256) * 256 + (mx % 256)), j = 4 * (sy * screen.width + sx);
        for (let k = 0; k < 3; ++k) wrong += image.rgba[i + k] !== screen.rgba[j + k] ? 1 : 0;
      }
    }
    return { wrong, screen };
  }

  const loaded = browser.waitFor("Page.loadEventFired", sessionId);
  await send("Page.navigate", { url: `${pageUrl}#${top}/${cx}/${cy}` });
  await loaded;
  await evaluate(tilesLoaded);
  await until("the event stream", () => evaluate("!!window.tileMapViewer.live"));
  let { wrong } = await pixelsWrong();
  check(wrong === 0, `served, level ${top} shows the pyramid's pixels (${wrong} components differ)`);
  const shownBefore = await evaluate(`[...document.querySelectorAll("img.leaflet-tile")].length`);
  await evaluate("window.stillThePage = true");

  // The tile under the centre: map pixel (1037, 771) is tile column 32, row 24.
  const grid = fs.readFileSync(path.join(work, "grid.txt"), "utf8").trim().split("\n");
  const tileNumber = Number(grid[24].trim().split(/\s+/)[32]);
  const uses = grid.reduce((count, row) => count + row.trim().split(/\s+/).filter((n) => Number(n) === tileNumber).length, 0);
  const tilePath = path.join(work, "tuiles", `${tileNumber}.png`);

  // Repaints tile image `tileNumber` in one colour and saves it as an editor does (written
  // beside it, renamed over); resolves once the page has swapped in every image the build's
  // event named that it shows.
  async function repaint(colour) {
    responses = [];
    const logged = await evaluate("window.tileMapViewer.live.log.length");
    const builds = builtLines().length;
    fs.writeFileSync(tilePath + ".part", encodePng(32, 32, () => colour));
    fs.renameSync(tilePath + ".part", tilePath);
    await until("the build", () => builtLines().length > builds);
    const entries = await until("the new images swapped in", async () => {
      const log = await evaluate(`window.tileMapViewer.live.log.slice(${logged})`);
      return log.length > 0 && log.every((entry) => entry.loaded !== null) ? log : null;
    });
    await evaluate(tilesLoaded);
    return entries;
  }

  const swapMs = [];
  for (const colour of [[255, 0, 255, 255], [0, 255, 255, 255], [255, 255, 0, 255]]) {
    const entries = await repaint(colour);
    ({ wrong } = await pixelsWrong());
    check(wrong === 0, `after repainting tile ${tileNumber} (${uses} uses) as ${colour}: the page shows the new pyramid (${wrong} components differ)`);
    const { screen } = await pixelsWrong();
    const j = 4 * (300 * screen.width + 400);
    check(screen.rgba[j] === colour[0] && screen.rgba[j + 1] === colour[1] && screen.rgba[j + 2] === colour[2],
          `the pixel over the repainted tile is ${colour}: ${screen.rgba.subarray(j, j + 3)}`);
    // Only the images named fetched again: each with its build's version, none other.
    const named = new Set(entries.map((entry) => `isle_tiles/${entry.key}.png?v=${entry.version}`));
    const images = responses.filter((r) => /isle_tiles\//.test(r.url));
    const others = images.filter((r) => ![...named].some((n) => r.url.endsWith(n)) && !(r.status === 304 || r.cached));
    check(images.length > 0 && others.length === 0,
          `only the replaced images fetched: ${images.length} responses, others ${others.map((r) => `${r.url} ${r.status}`).join(", ")}`);
    check(entries.length < shownBefore, `${entries.length} of the ${shownBefore} images shown replaced`);
    for (const entry of entries) swapMs.push(entry.loaded - entry.told);
  }
  check(navigations === 1 && await evaluate("window.stillThePage === true"),
        `no navigation (${navigations} frames navigated)`);
  swapMs.sort((a, b) => a - b);
  const median = swapMs[Math.floor(swapMs.length / 2)], most = swapMs[swapMs.length - 1];
  console.log(`from the event to the new image swapped in: median ${median.toFixed(1)} ms, at most ${most.toFixed(1)} ms (${swapMs.length} images)`);
  check(median <= 100, `the new image is swapped in within 100 ms of its event (median ${median.toFixed(1)} ms)`);

  // A layer repainted over a few tiles: the page forgets the tile numbers of exactly the chunks
  // whose data files the build replaced, and its legend takes the new counts.
  const dataFolder = path.join(work, "map", "isle_tiles", "data");
  const dataFiles = () => new Map(fs.readdirSync(dataFolder).map((name) =>
    [name.replace(/\.js$/, ""), fs.readFileSync(path.join(dataFolder, name), "utf8")]));
  const dataBefore = dataFiles();
  await evaluate(`(() => {
      const viewer = window.tileMapViewer, forget = viewer.forgetTileData;
      window.forgotten = [];
      window.forgotAll = 0;
      viewer.forgetTileData = (key) => { window.forgotten.push(key); forget(key); };
      const forgetAll = viewer.forgetAllTileData;
      viewer.forgetAllTileData = () => { ++window.forgotAll; forgetAll(); };
    })()`);
  {
    const layerPath = path.join(work, "terrain.png");
    const layer = decodePng(fs.readFileSync(layerPath));
    // Layer pixels (40..55, 20..27): map tiles 20 to 27 of rows 10 to 13, across two chunks.
    const painted = encodePng(layer.width, layer.height, (x, y) => {
      const i = 4 * (y * layer.width + x);
      const value = x >= 40 && x < 56 && y >= 20 && y < 28 ? 255 - layer.rgba[i] : layer.rgba[i];
      return [value, value, value, 255];
    });
    const builds = builtLines().length;
    fs.writeFileSync(layerPath + ".part", painted);
    fs.renameSync(layerPath + ".part", layerPath);
    await until("the layer's build", () => builtLines().length > builds);
  }
  const dataAfter = dataFiles();
  const replacedData = [...dataAfter.keys()].filter((key) => dataBefore.get(key) !== dataAfter.get(key)).sort();
  const counts = new Map();
  for (const row of fs.readFileSync(path.join(work, "grid.txt"), "utf8").trim().split("\n")) {
    for (const n of row.trim().split(/\s+/).map(Number)) counts.set(n, (counts.get(n) || 0) + 1);
  }
  const expectedLegend = [...counts].sort((a, b) => b[1] - a[1] || a[0] - b[0]).map(([n, c]) => `${n}:${c}`).join(" ");
  const legendShown = () => evaluate(`[...document.querySelectorAll("#legend tbody tr")].map((row) =>
      row.cells[0].textContent + ":" + row.cells[2].textContent).join(" ")`);
  const shownLegend = await until("the new legend", async () => {
    const shown = await legendShown();
    return shown === expectedLegend ? shown : null;
  }, 10).catch(() => null);
  check(shownLegend === expectedLegend, `the legend shows the new counts: "${await legendShown()}", not "${expectedLegend}"`);
  const forgotten = await until("the data files forgotten", () => evaluate("window.forgotten.length > 0 ? window.forgotten : null"));
  check(replacedData.length > 0 && replacedData.length < dataAfter.size &&
        JSON.stringify([...forgotten].sort()) === JSON.stringify(replacedData),
        `the page forgets the chunks whose data files were replaced, ${replacedData.join(" ")}: ${forgotten.join(" ")}`);
  check(await evaluate("window.forgotAll") === 0, "the page forgets no other chunk's numbers");

  // A failed build: its line in the banner, until the next good build.
  const terrain = path.join(work, "terrain.png");
  const goodTerrain = fs.readFileSync(terrain);
  let builds = builtLines().length;
  fs.writeFileSync(terrain, "not an image");
  await until("the failed build", () => builtLines().length > builds);
  const failedLine = builtLines().at(-1);
  check(failedLine.startsWith("mapbuild: terrain.png"), `the failed build's line: ${failedLine}`);
  const banner = await until("the banner", () => evaluate(`(() => { const b = window.tileMapViewer.live.banner;
      return !b.hidden && b.getBoundingClientRect().height > 0 ? b.textContent : null; })()`));
  check(banner === failedLine, `the banner shows the failed build's line: "${banner}"`);
  builds = builtLines().length;
  fs.writeFileSync(terrain + ".part", goodTerrain);
  fs.renameSync(terrain + ".part", terrain);
  await until("the good build", () => builtLines().length > builds);
  await until("the banner gone", () => evaluate("window.tileMapViewer.live.banner.hidden"));
  check(await evaluate("window.tileMapViewer.live.banner.textContent") === "", "the banner is cleared");

  // The server gone and back: the page reconnects by itself and shows the new build.
  server.kill("SIGTERM");
  await new Promise((resolve) => server.once("exit", resolve));
  const port = /:(\d+)\//.exec(pageUrl)[1];
  fs.writeFileSync(tilePath + ".part", encodePng(32, 32, () => [0, 0, 255, 255]));
  fs.renameSync(tilePath + ".part", tilePath);
  out = "";
  err = "";
  server = spawn(mapbuild, [`--serve=${port}`], { cwd: work, stdio: ["ignore", "pipe", "pipe"] });
  server.stdout.on("data", (chunk) => { out += chunk; });
  server.stderr.on("data", (chunk) => { err += chunk; });
  await until("the server back", () => /serving /.test(out));
  await until("the page reconnected and updated", async () => {
    await evaluate(tilesLoaded);
    return (await pixelsWrong()).wrong === 0;
  });
  check(navigations === 1, `reconnected without a navigation (${navigations} frames navigated)`);
} catch (error) {
  ++failures;
  console.error(`FAILED: ${error.stack || error}`);
} finally {
  if (browser) await browser.stop();
  if (server && server.exitCode === null && server.signalCode === null) {
    server.kill("SIGKILL");
    await new Promise((resolve) => server.once("exit", resolve));
  }
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
