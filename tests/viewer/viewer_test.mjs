// The viewer page in a real browser: builds the example map with `mapbuild --web`, opens
// map/<name>.html from the file in headless Chromium, driven over the DevTools protocol on a
// pipe, and checks what it shows against the pyramid's own images. Starts everything it needs
// in a scratch folder and stops it and removes the folder however the test ends.
//
// node viewer_test.mjs MAPBUILD EXAMPLE_FOLDER [SCREENSHOT.png]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { Browser, decodePng } from "./devtools.mjs";

const [mapbuild, exampleFolder, screenshotPath] = process.argv.slice(2).map((a) => path.resolve(a));
if (!mapbuild || !exampleFolder) {
  console.error("usage: node viewer_test.mjs MAPBUILD EXAMPLE_FOLDER [SCREENSHOT.png]");
  process.exit(2);
}

// ---- The test.

let failures = 0;
function check(condition, what) {
  if (!condition) {
    ++failures;
    console.error(`FAILED: ${what}`);
  }
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "viewer-test-"));
let browser = null;
try {
  // The example map under the name `name`, built with its pyramid and page in a folder of
  // its own: the folders of the name made beforehand, as its user makes them.
  // `change(work)`, when given, alters the copy before the build; `options` are added to
  // --web, and `quietStderr` false lets the build warn.
  function buildExample(folder, name, change = null, options = [], quietStderr = true) {
    const work = path.join(scratch, folder);
    fs.cpSync(exampleFolder, work, { recursive: true });
    const config = path.join(work, "configMap.txt");
    const values = fs.readFileSync(config, "utf8").split("\n");
    values[9] = name;  // value 10, the map name
    fs.writeFileSync(config, values.join("\n"));
    fs.mkdirSync(path.dirname(path.join(work, "map", name)), { recursive: true });
    if (change) change(work);
    const built = spawnSync(mapbuild, ["--web", ...options], { cwd: work, encoding: "utf8" });
    if (built.status !== 0 || built.stdout !== "" || (quietStderr && built.stderr !== "")) {
      throw new Error(`mapbuild --web (${name}): status ${built.status}: ${built.stdout}${built.stderr}`);
    }
    const imageCache = new Map();
    // The grid file's tile numbers, grid[row][column], and each layer's class names.
    const grid = fs.readFileSync(path.join(work, "grid.txt"), "utf8").trim().split("\n")
        .map((line) => line.trim().split(" ").map(Number));
    const classNames = ["terrain.txt", "relief.txt", "climate.txt"].map((list) =>
        fs.readFileSync(path.join(work, list), "utf8").split("\n").slice(1).filter((w) => w));
    return {
      grid,
      classNames,
      pageUrl: pathToFileURL(path.join(work, "map", name + ".html")).href,
      // Image (x, y) of level z, decoded, from the pyramid's folder beside the page.
      image(z, x, y) {
        const key = `${z}/${x}/${y}`;
        if (!imageCache.has(key)) {
          const file = path.join(work, "map", name + "_tiles", key + ".png");
          imageCache.set(key, decodePng(fs.readFileSync(file)));
        }
        return imageCache.get(key);
      },
    };
  }
  const example = buildExample("isle", "isle");
  const pageUrl = example.pageUrl;
  const pyramidImage = example.image;
  const W = 2048, H = 1536, top = 3;  // the example: 64 x 48 tiles of 32 px

  browser = new Browser(scratch);
  const targets = await browser.send("Target.getTargets");
  const page = targets.targetInfos.find((t) => t.type === "page");
  const { sessionId } = await browser.send("Target.attachToTarget",
                                           { targetId: page.targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  const requests = [];
  browser.listeners.push((message) => {
    if (message.method === "Network.requestWillBeSent" && message.sessionId === sessionId) {
      requests.push(message.params.request.url);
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
  // Resolves once the tile layer has no tile left loading, after the next frame is drawn.
  const tilesLoaded = `new Promise((resolve) => {
      const layer = window.tileMapViewer.layer;
      const done = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
      const check = () => layer.isLoading() ? layer.once("load", check) : done();
      check();
    })`;
  // Loads the page afresh, as a link would: by way of an empty page, since a change of the
  // address's fragment alone stays within the document.
  async function open(url) {
    for (const address of ["about:blank", url]) {
      const loaded = browser.waitFor("Page.loadEventFired", sessionId);
      await send("Page.navigate", { url: address });
      await loaded;
    }
    await evaluate(tilesLoaded);
  }
  async function screenshot() {
    const shot = await send("Page.captureScreenshot", { format: "png" });
    return decodePng(Buffer.from(shot.data, "base64"));
  }

  // Opened without a view in the address: titled with the map's name, fitted to the whole map.
  await open(pageUrl);
  check(await evaluate("document.title") === "isle", "the page is titled with the map name");
  const fitted = await evaluate(`(() => { const m = window.tileMapViewer.map;
      return { zoom: m.getZoom(), contains: m.getBounds().contains(window.tileMapViewer.bounds) }; })()`);
  // 2048 x 1536 pixels in 800 x 600: level 1 (512 x 384) is the largest that fits.
  check(fitted.zoom === 1 && fitted.contains, `opens fitted to the map: ${JSON.stringify(fitted)}`);
  if (screenshotPath) {
    await evaluate(`window.tileMapViewer.map.setView(window.tileMapViewer.map.unproject([1100, 700], 3), 2, { animate: false }), true`);
    await evaluate(tilesLoaded);
    await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 420, y: 310 });
    const shot = await send("Page.captureScreenshot", { format: "png" });
    fs.writeFileSync(screenshotPath, Buffer.from(shot.data, "base64"));
  }

  // At level Z, centred on a map pixel: screen pixel (sx, sy) is map pixel (cx - 400 + sx,
  // cy - 300 + sy), exactly the pyramid's pixels, away from the controls in the corners.
  // Opens the map's page there and counts the screen pixels that differ from its images.
  const cx = 1037, cy = 771;
  async function pixelsWrongAtTop(map) {
    await open(`${map.pageUrl}#${top}/${cx}/${cy}`);
    const atTop = await screenshot();
    let wrong = 0;
    for (let sy = 60; sy < 540; ++sy) {
      for (let sx = 60; sx < 740; ++sx) {
        const mx = cx - 400 + sx, my = cy - 300 + sy;
        const image = map.image(top, Math.floor(mx / 256), Math.floor(my / 256));
        const i = 4 * ((my % 256) * 256 + (mx % 256)), j = 4 * (sy * atTop.width + sx);
        if (image.rgba[i] !== atTop.rgba[j] || image.rgba[i + 1] !== atTop.rgba[j + 1] ||
            image.rgba[i + 2] !== atTop.rgba[j + 2]) {
          if (wrong++ < 3) {
            console.error(`screen (${sx}, ${sy}) = map (${mx}, ${my}): ` +
                          `${atTop.rgba.subarray(j, j + 3)} on the page, ${image.rgba.subarray(i, i + 3)} in the image`);
          }
        }
      }
    }
    return wrong;
  }
  let wrong = await pixelsWrongAtTop(example);
  check(wrong === 0, `level ${top} shows the pyramid's pixels exactly (${wrong} differ)`);
  check(await evaluate("location.hash") === `#${top}/${cx}/${cy}`, "the address keeps the view");
  const centre = await evaluate(`(() => { const m = window.tileMapViewer.map;
      const p = m.project(m.getCenter(), ${top}); return [m.getZoom(), p.x, p.y]; })()`);
  check(centre[0] === top && centre[1] === cx && centre[2] === cy,
        `a link opens its view: ${centre}`);

  // The pointer over a known tile: map pixel (cx - 400 + 500, cy - 300 + 200) = (1137, 671)
  // lies in tile column 35, row 20, in the chunk of tiles from (32, 16).
  // Its tile number comes from the chunk's data file, loaded once the pointer gets there.
  const readout = `new Promise((resolve) => {
      const box = window.tileMapViewer.info, started = Date.now();
      const look = () => / tile /.test(box.textContent) || Date.now() - started > 10000
          ? resolve(box.textContent) : setTimeout(look, 20);
      look();
    })`;
  // The tile's three classes as the legend names them: (c1 x n2 + c2) x n3 + c3.
  function classesOf(map, number) {
    const counts = [2, 3, 3];  // the example's class counts
    const c = [Math.floor(number / counts[2] / counts[1]),
               Math.floor(number / counts[2]) % counts[1], number % counts[2]];
    return c.map((k, layer) => map.classNames[layer][k] ?? `#${k}`).join(", ");
  }
  await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 500, y: 200 });
  let shown = await evaluate(readout);
  const tile = example.grid[20][35];
  check(shown === `column 35, row 20: tile ${tile} (${classesOf(example, tile)}), isle_32_16.bmp`,
        `the pointer's tile: "${shown}"`);
  check(requests.some((url) => url.endsWith("isle_tiles/data/32_16.js")),
        "the chunk's data file came as a file");
  // Another tile of the same chunk, without another load.
  await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 500 + 32, y: 200 + 64 });
  shown = await evaluate("window.tileMapViewer.info.textContent");
  const other = example.grid[22][36];
  check(shown === `column 36, row 22: tile ${other} (${classesOf(example, other)}), isle_32_16.bmp`,
        `another tile of the chunk: "${shown}"`);
  const loads = () => requests.filter((url) => url.endsWith("isle_tiles/data/32_16.js")).length;
  check(loads() === 1, `the chunk's data file loaded once: ${loads()}`);
  // A chunk forgotten, as after a rebuild of it, is loaded again for the tile under the pointer.
  await evaluate(`window.tileMapViewer.forgetTileData("32_16"), true`);
  shown = await evaluate(readout);
  check(shown === `column 36, row 22: tile ${other} (${classesOf(example, other)}), isle_32_16.bmp`
        && loads() === 2, `a forgotten chunk loaded again: "${shown}", ${loads()} loads`);

  // The legend: every tile number used, with its classes and tile count, most used first.
  const used = new Map();
  for (const line of example.grid) for (const n of line) used.set(n, (used.get(n) ?? 0) + 1);
  const expected = [...used.entries()].sort((a, b) => b[1] - a[1] || a[0] - b[0])
      .map(([n, count]) => [String(n), classesOf(example, n), String(count)]);
  await evaluate(`document.getElementById("map-panel").open = true`);
  const legendRows = await evaluate(`[...document.querySelectorAll("#legend tbody tr")].map(
      (row) => [...row.cells].map((cell) => cell.textContent))`);
  check(JSON.stringify(legendRows) === JSON.stringify(expected),
        `the legend: ${JSON.stringify(legendRows.slice(0, 3))}, expected ` +
        `${JSON.stringify(expected.slice(0, 3))} (${legendRows.length} and ${expected.length} rows)`);

  // Grid lines: each toggle adds its lines and takes them away.
  for (const [id, layer] of [["tile-grid", "tileLines"], ["chunk-grid", "chunkLines"]]) {
    await evaluate(`document.getElementById("${id}").click(), true`);
    const on = await evaluate(`window.tileMapViewer.map.hasLayer(window.tileMapViewer.${layer})
        && document.querySelectorAll("canvas.grid-lines").length > 0`);
    await evaluate(`document.getElementById("${id}").click(), true`);
    const off = await evaluate(`!window.tileMapViewer.map.hasLayer(window.tileMapViewer.${layer})
        && document.querySelectorAll("canvas.grid-lines").length === 0`);
    check(on && off, `${id} shows and hides its lines: ${on}, ${off}`);
  }

  // Go to column 5, row 7, typed in the form: the view centres on the tile, which is marked
  // and named.
  async function typeInto(id, text) {
    await evaluate(`document.getElementById("${id}").focus(), true`);
    await send("Input.insertText", { text });
  }
  await typeInto("go-column", "5");
  await typeInto("go-row", "7");
  const button = await evaluate(`(() => { const r = document.querySelector("#go-to button")
      .getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
  for (const type of ["mousePressed", "mouseReleased"]) {
    await send("Input.dispatchMouseEvent",
               { type, x: button[0], y: button[1], button: "left", clickCount: 1 });
  }
  shown = await evaluate(readout);
  const target = example.grid[7][5];
  check(shown === `column 5, row 7: tile ${target} (${classesOf(example, target)}), isle_0_0.bmp`,
        `go to column 5, row 7: "${shown}"`);
  const went = await evaluate(`(() => { const m = window.tileMapViewer.map;
      const p = m.project(m.getCenter(), ${top});
      return [m.getZoom() >= ${top}, p.x, p.y,
              document.querySelectorAll(".leaflet-overlay-pane path").length]; })()`);
  check(went[0] && went[1] === 5 * 32 + 16 && went[2] === 7 * 32 + 16 && went[3] === 1,
        `go to centres on the tile and marks it: ${went}`);
  // A tile beyond the map: told so, the view and the mark as they were.
  await evaluate(`document.getElementById("go-column").value = "64", true`);
  await evaluate(`document.getElementById("go-to").requestSubmit(), true`);
  const refused = await evaluate(`[document.getElementById("go-message").textContent,
      document.querySelectorAll(".leaflet-overlay-pane path").length,
      window.tileMapViewer.map.project(window.tileMapViewer.map.getCenter(), ${top}).x]`);
  check(refused[0] === "columns 0 to 63, rows 0 to 47" && refused[1] === 1 &&
        refused[2] === 5 * 32 + 16, `go to column 64: ${refused}`);
  await evaluate(`document.getElementById("map-panel").open = false`);

  // Level 0: the whole map in 256 x 192 pixels, the level-0 image as it is.
  await open(`${pageUrl}#0/1024/768`);
  const atZero = await screenshot();
  const zero = pyramidImage(0, 0, 0);
  wrong = 0;
  const left = 400 - 128, upper = 300 - 96;  // the map's 256 x 192 pixels at the centre
  for (let y = 0; y < 192; ++y) {
    for (let x = 0; x < 256; ++x) {
      const i = 4 * (y * 256 + x), j = 4 * ((upper + y) * atZero.width + left + x);
      for (let k = 0; k < 3; ++k) wrong += zero.rgba[i + k] !== atZero.rgba[j + k] ? 1 : 0;
    }
  }
  check(wrong === 0, `level 0 shows the whole map (${wrong} components differ)`);

  // Three levels enlarged beyond the top, crisp: at Z + 3 each map pixel is 8 x 8 screen pixels.
  await open(`${pageUrl}#${top + 3}/${cx}/${cy}`);
  const enlarged = await screenshot();
  wrong = 0;
  for (let sy = 100; sy < 500; ++sy) {
    for (let sx = 100; sx < 700; ++sx) {
      // Screen pixel sx is map pixel cx + (sx - 400) / 8, rounded down.
      const mx = cx + Math.floor((sx - 400) / 8), my = cy + Math.floor((sy - 300) / 8);
      const image = pyramidImage(top, Math.floor(mx / 256), Math.floor(my / 256));
      const i = 4 * ((my % 256) * 256 + (mx % 256)), j = 4 * (sy * enlarged.width + sx);
      for (let k = 0; k < 3; ++k) wrong += image.rgba[i + k] !== enlarged.rgba[j + k] ? 1 : 0;
    }
  }
  check(wrong === 0, `level ${top + 3} enlarges with crisp pixels (${wrong} components differ)`);
  check(await evaluate("window.tileMapViewer.map.getMaxZoom()") === top + 3,
        "three levels beyond the top");

  // A map in a folder of map/ (the page map/west/isle.html, its images in
  // map/west/isle_tiles/), and one whose name needs escaping in a URL, folders included: every
  // image the page shows loads, and shows the pyramid's pixels.
  for (const [folder, name] of [["west", "west/isle"], ["escaped", "we%st/is#le"]]) {
    const map = buildExample(folder, name);
    wrong = await pixelsWrongAtTop(map);
    const images = await evaluate(`[...document.querySelectorAll("img.leaflet-tile")].map(
        (img) => ({ src: img.src, loaded: img.complete && img.naturalWidth === 256 }))`);
    const broken = images.filter((image) => !image.loaded).map((image) => image.src);
    check(images.length > 0 && broken.length === 0,
          `${name}: ${images.length} images on the page, ${broken.length} broken: ` +
          broken.slice(0, 3).join(", "));
    check(wrong === 0, `${name}: level ${top} shows the pyramid's pixels exactly (${wrong} differ)`);
    check(await evaluate("document.title") === name, `${name}: the page is titled with the map name`);
  }

  // A tile drawn as a placeholder, its image removed: named so in the readout and the legend.
  {
    const number = example.grid[20][35];
    const map = buildExample("placeholder", "isle",
                             (work) => fs.rmSync(path.join(work, "tuiles", `${number}.png`)),
                             ["--placeholders"], false);
    await open(`${map.pageUrl}#${top}/${cx}/${cy}`);
    await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 500, y: 200 });
    shown = await evaluate(readout);
    check(shown === `column 35, row 20: tile ${number} (${classesOf(map, number)}), ` +
                    "isle_32_16.bmp, not drawn yet", `a placeholder's tile: "${shown}"`);
  }

  // Class names that look like markup and script are shown as text: the first class of each
  // layer renamed.
  {
    const names = ['<script>alert("x")</script>', "<b>it's</b>", "a&amp;\u2028b"];
    const map = buildExample("markup", "isle", (work) => {
      ["terrain.txt", "relief.txt", "climate.txt"].forEach((list, layer) => {
        const file = path.join(work, list);
        const lines = fs.readFileSync(file, "utf8").split("\n");
        lines[1] = names[layer];
        fs.writeFileSync(file, lines.join("\n"));
      });
    });
    await open(`${map.pageUrl}#${top}/${cx}/${cy}`);
    const number = map.grid[20][35];
    await send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 500, y: 200 });
    shown = await evaluate(readout);
    check(shown === `column 35, row 20: tile ${number} (${classesOf(map, number)}), isle_32_16.bmp`,
          `class names as text in the readout: "${shown}"`);
    const cells = await evaluate(`[...document.querySelectorAll("#legend tbody tr")].map(
        (row) => row.cells[1].textContent)`);
    check(cells.includes(names.join(", ")), `class names as text in the legend: ${cells.slice(0, 3)}`);
    const markup = await evaluate(`[document.querySelectorAll("#legend b, #legend script").length,
        typeof window.alert === "function" && document.title]`);
    check(markup[0] === 0 && markup[1] === "isle", `no markup made of class names: ${markup}`);
  }

  // Nothing but files (and the empty image Leaflet puts in a tile it takes away): no request
  // to any network.
  const outside = requests.filter((url) => !url.startsWith("file://") && !url.startsWith("data:"));
  check(outside.length === 0, `requests beyond the files: ${outside.join(", ")}`);
  check(requests.some((url) => url.endsWith("isle_tiles/3/4/3.png")), "the tiles came as files");
} catch (error) {
  ++failures;
  console.error(`FAILED: ${error.stack || error}`);
} finally {
  if (browser) await browser.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
