/*
 * Builds the map viewer as one HTML text and writes it to its output path. The C++ side sorts the
 * legend, derives the pyramid's sizes and puts both, with names and addresses, into a script
 * object called view; the page script reads its settings from there when the browser runs it. That
 * script then leaves its functions in window.tileMapViewer, where the live update script picks
 * them up. So the order in the page is fixed: markup, library, view, page script, live script.
 * Element ids, the order of a legend entry's fields and the layout of view are shared between C++
 * and scripts and must change together.
 */
#include "web/viewer_page.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "common/output_file.h"
#include "web/pyramid.h"

// Leaflet's files, built in from third_party/leaflet/.
extern const char kLeafletJs[];
// The arrays are declared without a bound, so sizeof cannot give their length here and a constant
// beside each carries it. The extern matters on the constants too: a const at namespace scope is
// otherwise local to its own source file, and the definition would not link.
extern const size_t kLeafletJsSize;
extern const char kLeafletCss[];
extern const size_t kLeafletCssSize;
extern const char kLeafletLicence[];
extern const size_t kLeafletLicenceSize;

namespace {

// The page's own style, after Leaflet's.
const char* const kStyle = R"(
html, body { margin: 0; height: 100%; }
#map { height: 100%; background: #404040; }
/* Enlarged levels show every map pixel as a square. */
.leaflet-tile-container img.leaflet-tile { image-rendering: pixelated; }
.map-info { background: rgba(255, 255, 255, 0.85); padding: 2px 6px; border-radius: 4px;
            font: 13px/1.4 sans-serif; white-space: pre; }
.map-info:empty { display: none; }
.map-panel { background: rgba(255, 255, 255, 0.9); padding: 4px 8px; border-radius: 4px;
             font: 13px/1.4 sans-serif; max-height: 45vh; overflow: auto; }
.map-panel label { margin-right: 8px; }
.map-panel input[type=number] { width: 5em; }
.map-panel table { border-collapse: collapse; margin-top: 4px; }
.map-panel td, .map-panel th { padding: 0 4px; text-align: left; }
.map-panel td.count { text-align: right; }
.map-panel tr.placeholder { color: #a00000; }
)";

// The page's script: `view` is defined before it.
const char* const kScript = R"js(
(function () {
  "use strict";
  var top = view.top;
  var map = L.map("map", {
    crs: L.CRS.Simple, minZoom: 0, maxZoom: top + 3, zoomSnap: 1, zoomDelta: 1,
    fadeAnimation: false
  });
  // Map pixels, y down, are the pixels of level top.
  function toLatLng(x, y) { return map.unproject([x, y], top); }
  function toPixel(latLng) { return map.project(latLng, top); }
  var bounds = L.latLngBounds(toLatLng(0, view.height), toLatLng(view.width, 0));
  var layer = L.tileLayer(view.tiles + "{z}/{x}/{y}." + view.extension, {
    tileSize: 256, minZoom: 0, maxZoom: top + 3, maxNativeZoom: top, noWrap: true,
    bounds: bounds
  }).addTo(map);

  // The tile numbers of each chunk, from its data file: a script, loaded when the pointer
  // first reaches the chunk (a page opened from a file may load scripts, not fetch files).
  var legendOf = {};
  view.legend.forEach(function (entry) { legendOf[entry[0]] = entry; });
  var chunkNumbers = {}, chunkAsked = {};
  var shown = null;  // the tile the readout names, {column, row}
  window.tileData = function (key, data) {
    var width = data[0], count = data[0] * data[1], bytes = data[2], text = atob(data[3]);
    var numbers = new Array(count);
    for (var i = 0; i < count; ++i) {
      var value = 0;
      for (var b = bytes - 1; b >= 0; --b) {
        value = value * 256 + text.charCodeAt(i * bytes + b);
      }
      numbers[i] = value;
    }
    chunkNumbers[key] = { width: width, numbers: numbers };
    if (shown) {
      showTile(shown.column, shown.row);
    }
  };
  function askChunk(key) {
    if (chunkAsked[key]) {
      return;
    }
    chunkAsked[key] = true;
    var script = document.createElement("script");
    script.src = view.tiles + "data/" + key + ".js";
    document.head.appendChild(script);
  }
  // Forgets a chunk's numbers, for a page told that its chunk was built again: the pointer
  // loads its data file anew when it next gets there.
  function forgetTileData(key) {
    delete chunkNumbers[key];
    delete chunkAsked[key];
    if (shown) {
      showTile(shown.column, shown.row);
    }
  }
  // Forgets every chunk's numbers, for a page told that a build replaced images.
  function forgetAllTileData() {
    Object.keys(chunkAsked).forEach(function (key) {
      delete chunkNumbers[key];
      delete chunkAsked[key];
    });
    if (shown) {
      showTile(shown.column, shown.row);
    }
  }

  // The tile under the pointer: its column and row, tile number, classes and chunk image.
  var info = L.control({ position: "bottomleft" });
  info.onAdd = function () { return L.DomUtil.create("div", "map-info"); };
  info.addTo(map);
  var infoBox = info.getContainer();
  function inMap(column, row) {
    return column >= 0 && row >= 0 && column < view.mapWidth && row < view.mapHeight;
  }
  function showTile(column, row) {
    if (!inMap(column, row)) {
      shown = null;
      infoBox.textContent = "";
      return;
    }
    shown = { column: column, row: row };
    var chunkColumn = Math.floor(column / view.chunkWidth) * view.chunkWidth;
    var chunkRow = Math.floor(row / view.chunkHeight) * view.chunkHeight;
    var key = chunkColumn + "_" + chunkRow;
    var image = view.name + "_" + key + "." + view.chunkExtension;
    var text = "column " + column + ", row " + row + ": ";
    var chunk = chunkNumbers[key];
    if (!chunk) {
      askChunk(key);
      infoBox.textContent = text + image;
      return;
    }
    var number = chunk.numbers[(row - chunkRow) * chunk.width + (column - chunkColumn)];
    var entry = legendOf[number];
    text += "tile " + number;
    if (entry) {
      text += " (" + entry[2] + ", " + entry[3] + ", " + entry[4] + ")";
    }
    text += ", " + image;
    if (entry && entry[5]) {
      text += ", not drawn yet";
    }
    infoBox.textContent = text;
  }
  function showAt(latLng) {
    var p = toPixel(latLng);
    showTile(Math.floor(p.x / view.tileWidth), Math.floor(p.y / view.tileHeight));
  }
  map.on("mousemove", function (e) { showAt(e.latlng); });
  map.on("mouseout", function () { shown = null; infoBox.textContent = ""; });

  // Lines between tiles or chunks, drawn image by image at the zoom shown.
  var GridLines = L.GridLayer.extend({
    createTile: function (coords) {
      var canvas = L.DomUtil.create("canvas", "grid-lines");
      var size = this.getTileSize();
      canvas.width = size.x;
      canvas.height = size.y;
      var scale = Math.pow(2, coords.z - top);  // screen pixels per map pixel
      var stepX = this.options.across * scale, stepY = this.options.down * scale;
      if (stepX < 4 || stepY < 4) {
        return canvas;  // too dense to tell apart
      }
      var context = canvas.getContext("2d");
      context.strokeStyle = this.options.colour;
      context.lineWidth = this.options.lineWidth;
      context.beginPath();
      var left = coords.x * size.x, upper = coords.y * size.y;
      var right = Math.min(view.width * scale - left, size.x);
      var lower = Math.min(view.height * scale - upper, size.y);
      for (var k = Math.ceil(left / stepX); k * stepX <= left + right; ++k) {
        context.moveTo(k * stepX - left, 0);
        context.lineTo(k * stepX - left, lower);
      }
      for (k = Math.ceil(upper / stepY); k * stepY <= upper + lower; ++k) {
        context.moveTo(0, k * stepY - upper);
        context.lineTo(right, k * stepY - upper);
      }
      context.stroke();
      return canvas;
    }
  });
  var layerOptions = { maxZoom: top + 3, noWrap: true, bounds: bounds, pane: "overlayPane" };
  var tileLines = new GridLines(L.extend({
    across: view.tileWidth, down: view.tileHeight, colour: "rgba(255, 255, 255, 0.5)",
    lineWidth: 1 }, layerOptions));
  var chunkLines = new GridLines(L.extend({
    across: view.tileWidth * view.chunkWidth, down: view.tileHeight * view.chunkHeight,
    colour: "rgba(255, 200, 0, 0.9)", lineWidth: 2 }, layerOptions));

  // The panel: the toggles, the form that goes to a tile, the legend.
  var panelBox = document.getElementById("map-panel");
  var panel = L.control({ position: "topright" });
  panel.onAdd = function () {
    L.DomEvent.disableClickPropagation(panelBox);
    L.DomEvent.disableScrollPropagation(panelBox);
    return panelBox;
  };
  panel.addTo(map);
  function toggle(id, lines) {
    var box = document.getElementById(id);
    box.addEventListener("change", function () {
      if (box.checked) {
        lines.addTo(map);
      } else {
        lines.remove();
      }
    });
  }
  toggle("tile-grid", tileLines);
  toggle("chunk-grid", chunkLines);
  var mark = null;
  document.getElementById("go-to").addEventListener("submit", function (e) {
    e.preventDefault();
    var columnText = document.getElementById("go-column").value;
    var rowText = document.getElementById("go-row").value;
    var column = Number(columnText), row = Number(rowText);
    var message = document.getElementById("go-message");
    // An empty field is no 0.
    if (columnText === "" || rowText === "" || !Number.isInteger(column) ||
        !Number.isInteger(row) || !inMap(column, row)) {
      message.textContent = "columns 0 to " + (view.mapWidth - 1) + ", rows 0 to " +
          (view.mapHeight - 1);
      return;
    }
    message.textContent = "";
    var x = column * view.tileWidth, y = row * view.tileHeight;
    if (mark) {
      mark.remove();
    }
    mark = L.rectangle(L.latLngBounds(toLatLng(x, y + view.tileHeight),
                                      toLatLng(x + view.tileWidth, y)),
                       { color: "#ff2020", weight: 2, fill: false, interactive: false }).addTo(map);
    map.setView(toLatLng(x + view.tileWidth / 2, y + view.tileHeight / 2),
                Math.max(map.getZoom(), top), { animate: false });
    showTile(column, row);
  });

  // The view in the address, #<zoom>/<x>/<y> with x and y the map pixel at its centre.
  var shownHash = "";
  function hashOfView() {
    var centre = toPixel(map.getCenter());
    return "#" + map.getZoom() + "/" + Math.round(centre.x) + "/" + Math.round(centre.y);
  }
  function viewFromHash() {
    var parts = /^#(\d+)\/(-?\d+(?:\.\d+)?)\/(-?\d+(?:\.\d+)?)$/.exec(location.hash);
    if (!parts) {
      return false;
    }
    var zoom = Math.min(Math.max(Number(parts[1]), 0), top + 3);
    shownHash = location.hash;
    map.setView(toLatLng(Number(parts[2]), Number(parts[3])), zoom, { animate: false });
    return true;
  }
  map.on("moveend", function () {
    var hash = hashOfView();
    if (hash !== location.hash) {
      shownHash = hash;
      location.replace(hash);
    }
  });
  window.addEventListener("hashchange", function () {
    if (location.hash !== shownHash) {
      viewFromHash();
    }
  });
  if (!viewFromHash()) {
    map.fitBounds(bounds, { animate: false });
  }
  // Takes a legend of another build, entries as in view.legend: the readout's classes and the
  // legend table, row by row as the page is written.
  function setLegend(entries) {
    legendOf = {};
    entries.forEach(function (entry) { legendOf[entry[0]] = entry; });
    var body = document.querySelector("#legend tbody");
    while (body.firstChild) {
      body.removeChild(body.firstChild);
    }
    entries.forEach(function (entry) {
      var row = document.createElement("tr");
      if (entry[5]) {
        row.className = "placeholder";
      }
      var cells = [String(entry[0]), entry[2] + ", " + entry[3] + ", " + entry[4] +
                   (entry[5] ? " (not drawn yet)" : ""), String(entry[1])];
      cells.forEach(function (text, i) {
        var cell = document.createElement("td");
        cell.textContent = text;
        if (i === 2) {
          cell.className = "count";
        }
        row.appendChild(cell);
      });
      body.appendChild(row);
    });
    if (shown) {
      showTile(shown.column, shown.row);
    }
  }
  window.tileMapViewer = {
    map: map, layer: layer, bounds: bounds, info: infoBox, tileLines: tileLines,
    chunkLines: chunkLines, forgetTileData: forgetTileData, forgetAllTileData: forgetAllTileData,
    setLegend: setLegend
  };
})();
)js";

// ---- Live updates from mapbuild --serve (a part of its own: the page above works without it).
// The page's script for a page served over HTTP by mapbuild --serve: the event stream "/events"
// tells after each build which pyramid images it replaced; each one shown is loaded anew and
// swapped in once loaded, and a failed build's line stands in a banner until the next good
// one. From a file the page stays as it is.
const char* const kLiveScript = R"(
(function liveUpdates() {
  "use strict";
  if (location.protocol.indexOf("http") !== 0 || !window.EventSource || !window.tileMapViewer) {
    return;
  }
  var viewer = window.tileMapViewer, layer = viewer.layer;
  // The version of each image, "z/x/y", that a build replaced, and the version every image
  // has at least: an image is asked for with "?v=<version>" only once a build has replaced it,
  // since the browser keeps images by address within a page. Versions count this page's
  // events, not the builds: a server started anew counts its builds from 1 again.
  var versions = {}, everyImage = 0, version = 0, lastBuild = null;
  var tileUrl = layer.getTileUrl;
  layer.getTileUrl = function (coords) {
    var url = tileUrl.call(layer, coords);
    var version = Math.max(versions[coords.z + "/" + coords.x + "/" + coords.y] || 0, everyImage);
    return version ? url + "?v=" + version : url;
  };
  var banner = document.createElement("div");
  banner.className = "map-build-failed";
  banner.style.cssText = "position: absolute; top: 0; left: 0; right: 0; z-index: 2000; " +
      "background: #b00020; color: #fff; font: 13px/1.4 monospace; padding: 4px 8px; " +
      "white-space: pre-wrap;";
  banner.hidden = true;
  document.body.appendChild(banner);
  var log = [];
  viewer.live = { banner: banner, log: log, versions: versions, legendBuild: null };

  // The new image is loaded beside the one shown, which is swapped for it once loaded: no
  // blank, no flicker.
  function replace(key, mark) {
    var parts = key.split("/");
    var coords = { z: Number(parts[0]), x: Number(parts[1]), y: Number(parts[2]) };
    var tile = layer._tiles[coords.x + ":" + coords.y + ":" + coords.z];
    if (!tile) {
      return;
    }
    var url = layer.getTileUrl(coords), next = new Image(), entry = { key: key, version: mark,
      told: performance.now(), loaded: null };
    log.push(entry);
    if (log.length > 1000) {
      log.shift();
    }
    next.onload = function () {
      if (tile.el.dataset.version && Number(tile.el.dataset.version) > mark) {
        return;
      }
      tile.el.dataset.version = mark;
      tile.el.src = url;
      entry.loaded = performance.now();
    };
    next.src = url;
  }
  function replaceShown() {
    everyImage = ++version;
    Object.keys(layer._tiles).forEach(function (key) {
      var coords = layer._tiles[key].coords;
      replace(coords.z + "/" + coords.x + "/" + coords.y, version);
    });
  }
  function showState(state) {
    banner.textContent = state.ok ? "" : state.error;
    banner.hidden = state.ok;
  }
  // The legend of the page as the last build wrote it: the page itself, asked for anew (its
  // answer is never taken from the cache unchecked), and its legend read from its view. Only
  // the last of several asked at once is taken.
  var legendAsked = 0;
  function refreshLegend() {
    var asked = ++legendAsked;
    fetch(location.pathname, { cache: "no-cache" }).then(function (response) {
      return response.ok ? response.text() : null;
    }).then(function (text) {
      var found = text && /\nvar view = \{[\s\S]*?\n  legend: (\[[\s\S]*?\n  \])\n\};\n/.exec(text);
      if (found && asked === legendAsked) {
        viewer.setLegend(JSON.parse(found[1]));
        viewer.live.legendBuild = lastBuild;
      }
    }).catch(function () {});
  }
  var source = new EventSource("/events");
  // On each connection: the last build's number, and its line when it failed. Builds missed
  // while the server was away (or a new server) replace every image shown.
  source.addEventListener("hello", function (e) {
    var state = JSON.parse(e.data);
    if (lastBuild !== null && state.build !== lastBuild) {
      viewer.forgetAllTileData();
      replaceShown();
      refreshLegend();
    }
    lastBuild = state.build;
    showState(state);
  });
  source.addEventListener("build", function (e) {
    var state = JSON.parse(e.data);
    lastBuild = state.build;
    if (state.ok && state.all) {
      viewer.forgetAllTileData();
      replaceShown();
    } else if (state.ok) {
      // The tile numbers of the chunks whose data files the build replaced: each is loaded
      // anew when the pointer next reaches it; the others stay.
      state.data.forEach(function (key) { viewer.forgetTileData(key); });
      if (state.changed.length > 0) {
        ++version;
        state.changed.forEach(function (key) {
          versions[key] = version;
          replace(key, version);
        });
      }
    }
    // The page holds the legend's counts.
    if (state.ok && state.page) {
      refreshLegend();
    }
    showState(state);
  });
})();
)";
// ---- End of the live updates.

std::string number(int64_t value) {
    // Taking 64 bits lets one helper serve the 32-bit tile numbers and the 64-bit tile counts. The
    // result is plain decimal digits without grouping, which is valid both as HTML text and as a
    // number in a script.
    return std::to_string(value);
}

// The pyramid's folder as the page addresses it, relative to itself: the page and the folder
// share the folders of the map name, so only its last part names the folder.
std::string pyramidAddress(const std::string& mapName) {
    // For "west/north/isle" the last slash is at index 10 and the part kept is "isle"; a name
    // without a slash is kept whole. A name that ends in a slash leaves an empty part, since
    // substr accepts a start equal to the length, and the folder becomes "_tiles/".
    size_t slash = mapName.rfind('/');
    std::string last = slash == std::string::npos ? mapName : mapName.substr(slash + 1);
    // Escaping comes after the cut and before the final slash is added, so that this slash stays a
    // separator: "is#le?" becomes "is%23le%3F_tiles/". The slash is also needed because the page
    // script appends "{z}/{x}/{y}." or "data/" directly to this address.
    return urlEscaped(last + "_tiles") + "/";
}

// The panel's markup, folded until opened: the toggles of the grid lines, the form that goes
// to a tile and the legend, most used first.
std::string panelText(const MapGeometry& geometry, const std::vector<ViewerTile>& legend) {
    // Columns and rows count from 0, so a map 64 tiles wide ends at column 63. The page script
    // works out the same limits again from view.mapWidth and view.mapHeight for its message.
    const std::string lastColumn = number(geometry.mapWidth - 1);
    const std::string lastRow = number(geometry.mapHeight - 1);
    // The page script finds this element by its id and hands it to the map as a control, which
    // moves it out of its place in the body into the map's top right corner. Without an open
    // attribute a details element starts folded.
    std::string text = "<details id=\"map-panel\" class=\"map-panel\">\n";
    text += "<summary>legend, grid lines, go to</summary>\n";
    // Both boxes start unticked, in step with the script, which creates the two line layers but
    // adds one to the map only on a change event of its box.
    text += "<label><input type=\"checkbox\" id=\"tile-grid\"> tile grid</label>";
    text += "<label><input type=\"checkbox\" id=\"chunk-grid\"> chunk grid</label>\n";
    // With novalidate the browser does not hold back a number out of range, so the submit event
    // still reaches the page script. That checks the two fields itself and answers in the
    // go-message span; min and max only guide the input fields.
    text += "<form id=\"go-to\" novalidate>go to column ";
    text += "<input type=\"number\" id=\"go-column\" min=\"0\" max=\"" + lastColumn + "\"> row ";
    text += "<input type=\"number\" id=\"go-row\" min=\"0\" max=\"" + lastRow + "\"> ";
    text += "<button type=\"submit\">go</button> <span id=\"go-message\"></span></form>\n";
    // setLegend in the page script looks up "#legend tbody", empties it and fills it again after a
    // build, so the id and the tbody element must stay. The head is outside the part it replaces.
    text +=
        "<table id=\"legend\">\n<thead><tr><th>tile</th><th>classes</th><th>tiles</th></tr>"
        "</thead>\n<tbody>\n";
    // setLegend builds the same rows in the browser, so a change to the cells, the placeholder
    // class or the "not drawn yet" note has to be made in both places. Here the class names are
    // escaped by hand, while the script sets them as textContent, which needs no escaping.
    for (const ViewerTile& tile : legend) {
        // The std::string is needed to start the chain: a literal plus the result of the
        // conditional would add two pointers, which does not compile.
        text += std::string("<tr") + (tile.placeholder ? " class=\"placeholder\"" : "") + "><td>" +
                number(tile.number) + "</td><td>" + htmlEscaped(tile.classes[0]) + ", " +
                htmlEscaped(tile.classes[1]) + ", " + htmlEscaped(tile.classes[2]) +
                (tile.placeholder ? " (not drawn yet)" : "") + "</td><td class=\"count\">" +
                number(tile.tiles) + "</td></tr>\n";
    }
    text += "</tbody>\n</table>\n</details>\n";
    return text;
}

}  // namespace

// Appends the page from top to bottom into one string and touches no file, which lets tests look
// at the text directly. Names are escaped for the place they go to, so the same class name is
// written once with htmlEscaped in the table and once with scriptString in the view object.
std::string viewerPageText(const std::string& mapName, const MapGeometry& geometry,
                           ImageFileFormat chunkFormat, const std::vector<ViewerTile>& tiles) {
    // A copy, since the caller's list is const. The table and the script's legend are both written
    // from this sorted copy and therefore agree in order.
    std::vector<ViewerTile> legend = tiles;
    // With tiles 2, 7 and 1 used 5, 9 and 5 times the order is 7, 1, 2. Two entries equal in both
    // fields compare as false either way, as a sort requires, and the stable sort leaves them in
    // the caller's order.
    std::stable_sort(legend.begin(), legend.end(), [](const ViewerTile& a, const ViewerTile& b) {
        return a.tiles != b.tiles ? a.tiles > b.tiles : a.number < b.number;
    });
    // Gives the map's size in pixels and the level that shows it at full size. A map of 64 x 48
    // tiles of 32 pixels is 2048 x 1536; its top level is 3, because 2048 is 8 images of 256
    // pixels across and 8 is 2 to the power 3.
    PyramidGeometry pyramid = pyramidGeometry(geometry);
    // The charset stands before the title, because browsers look for it only near the start of a
    // page and a map name may hold letters beyond ASCII.
    std::string text = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    text += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The title shows the map name with its folders, unlike the tiles address below, which keeps
    // the last part only.
    text += "<title>" + htmlEscaped(mapName) + "</title>\n";
    // The licence is placed in an HTML comment unescaped, so its text must not contain the mark
    // that closes a comment, or the rest would show up on the page. The version is typed in by
    // hand here and has to follow the library files that are built in.
    text +=
        "<!--\nThis page carries Leaflet 1.9.4 (https://leafletjs.com) inline, under its "
        "licence:\n\n";
    text.append(kLeafletLicence, kLeafletLicenceSize);
    text += "-->\n<style>\n";
    // Style text cannot be escaped as HTML, so it goes in as it is and must not contain a closing
    // style tag, which would end the element early.
    text.append(kLeafletCss, kLeafletCssSize);
    // A separate style element after the library's: where two rules are equally specific, the
    // later one wins.
    text += "</style>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    // The map element and the panel must come before the scripts. These run as soon as the browser
    // has read them, and the page script looks both up at once; an element further down would not
    // exist yet.
    text += "<div id=\"map\"></div>\n" + panelText(geometry, legend) + "<script>\n";
    text.append(kLeafletJs, kLeafletJsSize);
    // The library has its own script element and must run first, as it defines the global L that
    // the page script uses. A var at the top level of a script is global too, which is how the
    // page script sees view. The live script fetches the page again and finds the legend with a
    // pattern that expects "var view = {" at the start of a line, so this spelling is part of the
    // format.
    text += "\n</script>\n<script>\nvar view = {\n";
    // The script joins this name with a chunk's key and extension for the readout, as in
    // "isle_32_16.bmp".
    text += "  name: " + scriptString(mapName) + ",\n";
    text += "  tiles: " + scriptString(pyramidAddress(mapName)) + ",\n";
    // The pyramid's images can have another format than the chunk images: BMP chunks go with a PNG
    // pyramid. Both extensions are given without a dot, which the script adds.
    text += "  extension: " + scriptString(imageExtension(pyramidFormat(chunkFormat))) + ",\n";
    text += "  chunkExtension: " + scriptString(imageExtension(chunkFormat)) + ",\n";
    // These are pixels of level top, where one image pixel is one map pixel. The script converts
    // all positions at that level, so a wrong top would shift the bounds, the readout and the grid
    // lines. One zoom step above it, a map pixel covers 2 x 2 screen pixels.
    text += "  width: " + number(pyramid.width) + ", height: " + number(pyramid.height) +
            ", top: " + number(pyramid.top) + ",\n";
    // Counted in tiles, not pixels. The script's inMap compares with them, so the pointer beyond
    // the last column or row clears the readout.
    text += "  mapWidth: " + number(geometry.mapWidth) +
            ", mapHeight: " + number(geometry.mapHeight) + ",\n";
    // Turns pixels into tiles: with tiles 32 pixels wide, x = 100 is in column 3.
    text += "  tileWidth: " + number(geometry.tileWidth) +
            ", tileHeight: " + number(geometry.tileHeight) + ",\n";
    // Gives the script the first tile of a chunk, which is the chunk's key. With chunks of 16 x
    // 16, column 37 and row 20 belong to chunk "32_16", and the tile's index there is (20 - 16) *
    // 16 + (37 - 32) = 69. The index uses the width from the chunk's data file rather than this
    // one, since a chunk at the map's right edge can be narrower.
    text += "  chunkWidth: " + number(geometry.chunkWidth) +
            ", chunkHeight: " + number(geometry.chunkHeight) + ",\n";
    // Each tile number used: [number, tiles, three class names, drawn as a placeholder].
    text += "  legend: [";
    // The separator goes before an entry, not after it, so no comma follows the last one. The live
    // script reads this list with JSON.parse, which rejects a trailing comma.
    for (size_t i = 0; i < legend.size(); ++i) {
        const ViewerTile& tile = legend[i];
        // The scripts address the fields by position, so a new one belongs at the end. The four
        // spaces of indent matter as well: the live script takes the legend to end at the first
        // line that is two spaces and a closing bracket. The placeholder flag is written as 1 or
        // 0, which the scripts only test for being true.
        text += std::string(i == 0 ? "\n" : ",\n") + "    [" + number(tile.number) + ", " +
                number(tile.tiles) + ", " + scriptString(tile.classes[0]) + ", " +
                scriptString(tile.classes[1]) + ", " + scriptString(tile.classes[2]) + ", " +
                (tile.placeholder ? "1" : "0") + "]";
    }
    // Also correct for an empty legend, which becomes a bracket on each of two lines and still
    // parses as an empty list. The line breaks and the two spaces are what the live script's
    // pattern looks for; if they change, it finds no legend and quietly keeps the old one.
    text += "\n  ]\n};\n";
    // Has to follow view, which it reads as soon as it starts. It also defines window.tileData,
    // the function that the chunk data files call when they are loaded later.
    text += kScript;
    // Has to follow the page script, because it returns at once when window.tileMapViewer is not
    // set. It does the same when the page was opened from a file or the browser has no
    // EventSource.
    text += kLiveScript;
    text += "</script>\n</body>\n</html>\n";
    return text;
}

void writeViewerPage(const std::string& mapName, const MapGeometry& geometry,
                     ImageFileFormat chunkFormat, const std::vector<ViewerTile>& tiles) {
    // The text is complete before the output is created, so an exception while building it leaves
    // no output begun.
    std::string text = viewerPageText(mapName, geometry, chunkFormat, tiles);
    OutputFile output = createOutput(viewerPagePath(mapName));
    // A failed write is found and reported when the output is committed.
    std::fwrite(text.data(), 1, text.size(), output.stream);
    // Must come after the write and cannot be left out, since the result of fwrite is not looked
    // at above.
    commitOutput(output);
}
