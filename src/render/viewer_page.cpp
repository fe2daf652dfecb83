/*
 * Builds the HTML page that shows a map's image pyramid in a browser, and writes it out as one
 * file with Leaflet's code inside it. viewerPageText joins the pieces in one string: Leaflet's
 * licence, style and script, then a `view` object with the map's sizes, names and formats, then
 * kScript, which reads `view`, and kLiveScript, which needs the window.tileMapViewer that kScript
 * leaves. The map name goes through a different escape for each place it lands in: HTML text, a
 * script string or an address. writeViewerPage sends the finished string through an output file.
 * The functions keep nothing between calls.
 */
#include "render/viewer_page.h"

#include <cstddef>
#include <cstdio>

#include "common/output_file.h"
#include "render/pyramid.h"

// Leaflet's files, built in from third_party/leaflet/.
extern const char kLeafletJs[];
// The sizes go with the arrays into text.append, which copies exactly that many bytes, so the
// arrays need no terminating zero.
extern const size_t kLeafletJsSize;
extern const char kLeafletCss[];
extern const size_t kLeafletCssSize;
extern const char kLeafletLicence[];
extern const size_t kLeafletLicenceSize;

namespace {

// Tests the ASCII ranges directly, so the answer doesn't change with the locale and bytes from
// 0x80 up are never letters. Both scriptString and urlEscaped rely on that.
bool isAlphanumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The page's own style, after Leaflet's.
const char* const kStyle = R"(
html, body { margin: 0; height: 100%; }
#map { height: 100%; background: #404040; }
/* Enlarged levels show every map pixel as a square. */
.leaflet-tile-container img.leaflet-tile { image-rendering: pixelated; }
.map-info { background: rgba(255, 255, 255, 0.85); padding: 2px 6px; border-radius: 4px;
            font: 13px/1.4 sans-serif; white-space: pre; }
.map-info:empty { display: none; }
)";

// The page's script: `view` is defined before it.
const char* const kScript = R"(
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

  // The tile under the pointer and the chunk image that holds it.
  var info = L.control({ position: "bottomleft" });
  info.onAdd = function () { return L.DomUtil.create("div", "map-info"); };
  info.addTo(map);
  var infoBox = info.getContainer();
  function showTile(latLng) {
    var p = toPixel(latLng);
    var column = Math.floor(p.x / view.tileWidth), row = Math.floor(p.y / view.tileHeight);
    if (p.x < 0 || p.y < 0 || column >= view.mapWidth || row >= view.mapHeight) {
      infoBox.textContent = "";
      return;
    }
    var chunkColumn = Math.floor(column / view.chunkWidth) * view.chunkWidth;
    var chunkRow = Math.floor(row / view.chunkHeight) * view.chunkHeight;
    infoBox.textContent = "column " + column + ", row " + row + ": " + view.name + "_" +
        chunkColumn + "_" + chunkRow + "." + view.chunkExtension;
  }
  map.on("mousemove", function (e) { showTile(e.latlng); });
  map.on("mouseout", function () { infoBox.textContent = ""; });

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
  window.tileMapViewer = { map: map, layer: layer, bounds: bounds, info: infoBox };
})();
)";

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
  viewer.live = { banner: banner, log: log, versions: versions };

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
  var source = new EventSource("/events");
  // On each connection: the last build's number, and its line when it failed. Builds missed
  // while the server was away (or a new server) replace every image shown.
  source.addEventListener("hello", function (e) {
    var state = JSON.parse(e.data);
    if (lastBuild !== null && state.build !== lastBuild) {
      replaceShown();
    }
    lastBuild = state.build;
    showState(state);
  });
  source.addEventListener("build", function (e) {
    var state = JSON.parse(e.data);
    lastBuild = state.build;
    if (state.ok && state.all) {
      replaceShown();
    } else if (state.ok && state.changed.length > 0) {
      ++version;
      state.changed.forEach(function (key) {
        versions[key] = version;
        replace(key, version);
      });
    }
    showState(state);
  });
})();
)";
// ---- End of the live updates.

std::string number(int64_t value) {
    return std::to_string(value);
}

// The pyramid's folder as the page addresses it, relative to itself: the page and the folder
// share the folders of the map name, so only its last part names the folder.
std::string pyramidAddress(const std::string& mapName) {
    // For "west/isle" the slash is at 4 and the last part is "isle", which gives "isle_tiles/"; a
    // name without a slash is taken whole.
    size_t slash = mapName.rfind('/');
    std::string last = slash == std::string::npos ? mapName : mapName.substr(slash + 1);
    // The closing slash is added after the escape, which would turn it into %2F. A brace in the
    // name becomes %7B here, so the address template that Leaflet fills in holds no placeholders
    // but the script's own {z}, {x} and {y}.
    return urlEscaped(last + "_tiles") + "/";
}

}  // namespace

std::string viewerPagePath(const std::string& mapName) {
    // A slash in the name stays a folder separator: "west/isle" gives "map/west/isle.html". This
    // is a path on disk, so it isn't escaped as an address.
    return "map/" + mapName + ".html";
}

// Makes text fit for HTML content or a quoted attribute, in one pass over the input. The
// ampersands it puts in are never looked at again, so "a<b&c" becomes "a&lt;b&amp;c" with nothing
// escaped twice.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string scriptString(const std::string& text) {
    std::string out = "\"";
    // The byte must be unsigned: where char is signed, a byte of a UTF-8 sequence would be
    // negative and fail the test for 0x80. Those bytes pass unchanged, so sequences stay whole,
    // and the page declares UTF-8.
    for (unsigned char c : text) {
        bool plain = c >= 0x80 || isAlphanumeric(c) || c == ' ' || c == '_' || c == '-' ||
                     c == '.' || c == ',' || c == ':' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            // Six characters and the terminating zero take 7 bytes; c is below 0x80 here, so four
            // hex digits always hold it.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// Percent-encodes one part of an address, byte by byte: a space becomes %20, and the two UTF-8
// bytes C3 A9 become %C3%A9. A slash is encoded too, so a path of several folders must not be
// passed whole.
std::string urlEscaped(const std::string& text) {
    std::string out;
    // With a signed char, a byte such as C3 would widen to FFFFFFC3 and be cut to "%FF" by the
    // 4-byte buffer.
    for (unsigned char c : text) {
        if (isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string viewerPageText(const std::string& mapName, const MapGeometry& geometry,
                           ImageFileFormat chunkFormat) {
    PyramidGeometry pyramid = pyramidGeometry(geometry);
    // The charset comes before the title, since the map name may hold UTF-8 bytes and browsers
    // look for the declaration near the start of the page.
    std::string text = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    text += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    text += "<title>" + htmlEscaped(mapName) + "</title>\n";
    text +=
        "<!--\nThis page carries Leaflet 1.9.4 (https://leafletjs.com) inline, under its "
        "licence:\n\n";
    // The licence, style and script of Leaflet go in unescaped, so they must not hold the text
    // that ends their surroundings: "-->" here, "</style" and "</script" below.
    text.append(kLeafletLicence, kLeafletLicenceSize);
    text += "-->\n<style>\n";
    text.append(kLeafletCss, kLeafletCssSize);
    // Between CSS rules of equal weight the later one wins, so kStyle must follow Leaflet's style
    // to override it.
    text += "</style>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    // Scripts run as the parser reaches them, and kScript looks up the element "map" at once, so
    // the div must come before it. Leaflet's script must also come first, as it defines L.
    text += "<div id=\"map\"></div>\n<script>\n";
    text.append(kLeafletJs, kLeafletJsSize);
    text += "\n</script>\n<script>\nvar view = {\n";
    text += "  name: " + scriptString(mapName) + ",\n";
    text += "  tiles: " + scriptString(pyramidAddress(mapName)) + ",\n";
    // The pyramid's format is derived from the chunks' and may differ from it, so the page carries
    // both: `extension` for the images it loads, `chunkExtension` for the chunk file name it shows
    // under the pointer.
    text += "  extension: " + scriptString(imageExtension(pyramidFormat(chunkFormat))) + ",\n";
    text += "  chunkExtension: " + scriptString(imageExtension(chunkFormat)) + ",\n";
    // Level `top` shows the map at its own pixel size. The script lets the zoom go three levels
    // further, enlarging those same images up to 8 times.
    text += "  width: " + number(pyramid.width) + ", height: " + number(pyramid.height) +
            ", top: " + number(pyramid.top) + ",\n";
    text += "  mapWidth: " + number(geometry.mapWidth) +
            ", mapHeight: " + number(geometry.mapHeight) + ",\n";
    text += "  tileWidth: " + number(geometry.tileWidth) +
            ", tileHeight: " + number(geometry.tileHeight) + ",\n";
    // The script rounds a tile's column and row down to the first of its chunk: with chunks of 16
    // x 16 tiles, column 37 and row 5 give 32 and 0, shown as "isle_32_0.bmp" for a BMP map
    // "isle".
    text += "  chunkWidth: " + number(geometry.chunkWidth) +
            ", chunkHeight: " + number(geometry.chunkHeight) + "\n};\n";
    // The order is fixed: kScript reads `view`, and kLiveScript returns at once if
    // window.tileMapViewer isn't set yet.
    text += kScript;
    text += kLiveScript;
    text += "</script>\n</body>\n</html>\n";
    return text;
}

void writeViewerPage(const std::string& mapName, const MapGeometry& geometry,
                     ImageFileFormat chunkFormat) {
    // The whole text is made before the output is created, so an exception while building it
    // leaves no output open.
    std::string text = viewerPageText(mapName, geometry, chunkFormat);
    OutputFile output = createOutput(viewerPagePath(mapName));
    // A failed write is found and reported when the output is committed.
    std::fwrite(text.data(), 1, text.size(), output.stream);
    // The result, which tells what the output did with the file in place, is not passed on to the
    // caller.
    commitOutput(output);
}
