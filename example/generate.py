#!/usr/bin/env python3
"""Draws every image of the example map: the three layer images and the tile set.

Run it from anywhere (python3 example/generate.py); it writes next to itself. It uses the
standard library alone and no randomness: the same bytes come out on every run. The
images are committed, so building the example never runs this script.

Layer images paint each class with the red value that reads back as exactly that class:
0 and 255 for two classes, 0, 128 and 255 for three. Green and blue equal red, so the
layers are plain greyscale maps: black water, grey hills, white peaks and snow.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Layer images are twice the map size: the builder samples every other pixel.
LAYER_WIDTH = 128
LAYER_HEIGHT = 96

TILE_WIDTH = 32
TILE_HEIGHT = 32
HILL_HEIGHT = 40
PEAK_HEIGHT = 56

WATER, LAND = 0, 1
FLAT, HILL, PEAK = 0, 1, 2
DRY, TEMPERATE, SNOW = 0, 1, 2
RELIEF_COUNT = 3
CLIMATE_COUNT = 3


def tile_number(terrain, relief, climate):
    """The tile number of a class combination, terrain the most significant digit."""
    return (terrain * RELIEF_COUNT + relief) * CLIMATE_COUNT + climate


# ---------------------------------------------------------------------------------------
# PNG writing

def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def write_png(path, width, height, channels, pixels):
    """Writes 8-bit RGB (3 channels) or RGBA (4) rows of integer tuples, filter 0 on every
    row, compressed at a fixed level so the bytes never change."""
    colour_type = {3: 2, 4: 6}[channels]
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y][x][:channels])
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))
    with open(path, "wb") as out:
        out.write(data)


# ---------------------------------------------------------------------------------------
# Deterministic noise: integer hashing, smooth interpolation with + - * / only.

def hash01(seed, ix, iy):
    h = (seed * 0x27D4EB2D) & 0xFFFFFFFF
    for value in (ix, iy):
        h ^= value & 0xFFFFFFFF
        h = (h * 0x9E3779B1) & 0xFFFFFFFF
        h ^= h >> 15
        h = (h * 0x85EBCA6B) & 0xFFFFFFFF
        h ^= h >> 13
    return h / 4294967296.0


def value_noise(x, y, seed, period=0):
    """Smooth noise in 0..1 over a unit lattice; with a period the pattern repeats."""
    ix, iy = math.floor(x), math.floor(y)
    fx, fy = x - ix, y - iy
    sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)

    def corner(cx, cy):
        if period:
            cx, cy = cx % period, cy % period
        return hash01(seed, cx, cy)

    top = corner(ix, iy) + (corner(ix + 1, iy) - corner(ix, iy)) * sx
    bottom = corner(ix, iy + 1) + (corner(ix + 1, iy + 1) - corner(ix, iy + 1)) * sx
    return top + (bottom - top) * sy


def fbm(x, y, seed, octaves=4):
    """Sum of noise octaves, in 0..1, centred near 0.5."""
    total, weight, scale, norm = 0.0, 1.0, 1.0, 0.0
    for octave in range(octaves):
        total += weight * value_noise(x * scale, y * scale, seed + 101 * octave)
        norm += weight
        weight *= 0.5
        scale *= 2.0
    return total / norm


def signed(value):
    """Maps 0..1 noise onto -1..1."""
    return 2.0 * value - 1.0


def clamp8(value):
    return max(0, min(255, int(value + 0.5)))


# ---------------------------------------------------------------------------------------
# The three layers, in layer image pixels (128 x 96, north at the top).

# The spine of the mountain range: north-north-east to south-south-west across the island,
# running out into the sea at both ends as a chain of rocks.
RIDGE = [(86, 0), (80, 14), (72, 28), (64, 42), (60, 56), (54, 70), (46, 84), (40, 96)]
# Offshore islets (x, y, radius) and lakes; the big lake lies in the temperate lowland, the
# small one in the frozen north.
ISLETS = [(16, 80, 4.5), (113, 17, 3.5)]
LAKES = [(46, 48, 7.5), (56, 23, 4.0)]
# Hill country away from the range (x, y, radius).
HILL_CLUSTERS = [(26, 38, 11.0), (102, 58, 9.0), (86, 78, 6.5), (38, 18, 6.0)]
# Lone peaks: one among the eastern hills, one in the southern desert, and a sea stack
# with its reef off the west coast.
LONE_PEAKS = [(104, 56, 2.6), (88, 79, 2.2), (8, 46, 1.8)]
REEFS = [(8, 46, 4.2)]


def distance_to_ridge(x, y):
    best = 1e9
    for (ax, ay), (bx, by) in zip(RIDGE, RIDGE[1:]):
        dx, dy = bx - ax, by - ay
        t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
        t = max(0.0, min(1.0, t))
        px, py = ax + t * dx - x, ay + t * dy - y
        best = min(best, math.sqrt(px * px + py * py))
    return best


def blob(x, y, cx, cy, radius, seed, roughness=0.35):
    """Inside a round blob with a noisy outline."""
    dx, dy = (x - cx) / radius, (y - cy) / radius
    wobble = roughness * signed(fbm(x / 5.0, y / 5.0, seed, 3))
    return math.sqrt(dx * dx + dy * dy) + wobble < 1.0


def is_land(x, y):
    if min(x, LAYER_WIDTH - 1 - x, y, LAYER_HEIGHT - 1 - y) < 4:
        return False
    for index, (cx, cy, radius) in enumerate(LAKES):
        if blob(x, y, cx, cy, radius, 40 + index):
            return False
    for index, (cx, cy, radius) in enumerate(ISLETS):
        if blob(x, y, cx, cy, radius, 30 + index):
            return True
    nx, ny = (x - 63.0) / 50.0, (y - 50.0) / 38.0
    score = 1.0 - math.sqrt(nx * nx + ny * ny) + 0.32 * signed(fbm(x / 22.0, y / 22.0, 11))
    return score > 0.0


def ridge_shape(x, y):
    """Distance to the range's spine with a wandering outline, and the half width of its
    peaks there."""
    distance = distance_to_ridge(x, y) + 3.0 * signed(fbm(x / 9.0, y / 9.0, 21, 3))
    peak_width = 3.4 + 2.4 * signed(fbm(x / 13.0, y / 13.0, 22, 3))
    return distance, peak_width


def relief_at(x, y, land, ridge):
    distance, peak_width = ridge
    if land:
        hill_width = peak_width + 7.0 + 5.0 * signed(fbm(x / 11.0, y / 11.0, 23, 3))
    else:
        # At sea the range breaks up into scattered rocks.
        if fbm(x / 5.0, y / 5.0, 24, 2) < 0.42:
            distance = 1e9
        peak_width -= 1.6
        hill_width = peak_width + 3.5
    if distance < peak_width:
        return PEAK
    for index, (cx, cy, radius) in enumerate(LONE_PEAKS):
        if blob(x, y, cx, cy, radius, 60 + index, 0.25):
            return PEAK
    if distance < hill_width:
        return HILL
    for index, (cx, cy, radius) in enumerate(REEFS):
        if blob(x, y, cx, cy, radius, 70 + index):
            return HILL
    if land:
        for index, (cx, cy, radius) in enumerate(HILL_CLUSTERS):
            if blob(x, y, cx, cy, radius, 50 + index, 0.45):
                return HILL
    return FLAT


def climate_at(x, y, land, ridge):
    # Wavy bands: snow in the north, dry land and warm sea in the south.
    north = 30.0 + 8.0 * signed(fbm(x / 16.0, 3.5, 31, 3))
    north += 2.5 * signed(fbm(x / 5.0, y / 5.0, 32, 2))
    south = 70.0 + 7.0 * signed(fbm(x / 16.0, 7.5, 33, 3))
    south += 2.5 * signed(fbm(x / 5.0, y / 5.0, 34, 2))
    if y < north:
        return SNOW
    if y >= south:
        return DRY
    # Snow lies on the high crest of the range wherever the range is broad.
    distance, peak_width = ridge
    if land and y < south - 8.0 and distance < peak_width - 2.2:
        return SNOW
    return TEMPERATE


def make_layers():
    terrain, relief, climate = [], [], []
    for y in range(LAYER_HEIGHT):
        rows = ([], [], [])
        for x in range(LAYER_WIDTH):
            land = is_land(x, y)
            ridge = ridge_shape(x, y)
            rows[0].append(LAND if land else WATER)
            rows[1].append(relief_at(x, y, land, ridge))
            rows[2].append(climate_at(x, y, land, ridge))
        terrain.append(rows[0])
        relief.append(rows[1])
        climate.append(rows[2])
    return terrain, relief, climate


def class_red(index, count):
    """The red value that reads back as class index of a layer of count classes."""
    return -(-255 * index // (count - 1))


def write_layer(path, classes, count):
    pixels = [[(class_red(c, count),) * 3 for c in row] for row in classes]
    write_png(path, LAYER_WIDTH, LAYER_HEIGHT, 3, pixels)


# ---------------------------------------------------------------------------------------
# Tiles. Each tile is painted by a function of a point (x, y) in tile pixels that returns an
# (r, g, b) colour with components in 0..1, or None where the tile is transparent. Pixels
# average 4 x 4 samples, so outlines come out soft. Every tile covers the bottom 32 x 32
# pixels, its cell, opaquely; hills and peaks rise above it into the row above.

SAMPLES = 4


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def shade(colour, factor):
    return tuple(min(1.0, c * factor) for c in colour)


def rgb(r, g, b):
    return (r / 255.0, g / 255.0, b / 255.0)


def grain(x, y, seed, amount):
    """A fine texture that repeats every tile width, so neighbouring tiles join seamlessly."""
    coarse = value_noise(x / 4.0, y / 4.0, seed, TILE_WIDTH // 4)
    fine = hash01(seed + 7, int(x) % TILE_WIDTH, int(y) % TILE_WIDTH)
    return 1.0 + amount * (0.7 * signed(coarse) + 0.3 * signed(fine))


def arc(x, y, cx, cy, half_width, rise, thickness):
    """Distance test for a small cap-shaped stroke centred at (cx, cy)."""
    dx = x - cx
    if abs(dx) > half_width:
        return False
    curve = cy - rise + rise * (dx / half_width) * (dx / half_width)
    return abs(y - curve) < thickness


WAVES = [(7, 7), (22, 5), (14, 15), (28, 18), (5, 24), (20, 27)]
FLOES = [(8, 8, 5.5, 3.0), (24, 20, 6.5, 3.5), (6, 26, 3.5, 2.0), (27, 4, 3.0, 1.8)]
DUNES = [(9, 9), (24, 14), (12, 24), (27, 28)]
TUFTS = [(5, 6), (18, 4), (27, 11), (11, 16), (22, 21), (4, 27), (16, 29)]
SNOW_DRIFTS = [(10, 10, 8.0, 2.0), (24, 24, 7.0, 1.8)]


def water_ground(x, y, climate):
    base = {DRY: rgb(38, 150, 178), TEMPERATE: rgb(36, 98, 170), SNOW: rgb(96, 140, 178)}[climate]
    colour = shade(base, grain(x, y, 5 + climate, 0.07))
    if climate == SNOW:
        for cx, cy, rx, ry in FLOES:
            dx, dy = (x - cx) / rx, (y - cy) / ry
            d = dx * dx + dy * dy
            if d < 1.0:
                return mix(rgb(238, 244, 250), rgb(196, 214, 230), max(0.0, dy) * 0.8)
            if d < 1.5:
                colour = shade(colour, 0.85)
    for cx, cy in WAVES:
        if arc(x, y, cx, cy, 3.2, 1.6, 0.55):
            return mix(colour, (1.0, 1.0, 1.0), 0.45)
    return colour


def land_ground(x, y, climate):
    if climate == DRY:
        colour = shade(rgb(224, 190, 118), grain(x, y, 11, 0.06))
        for cx, cy in DUNES:
            if arc(x, y, cx, cy, 5.0, 1.8, 0.5):
                return shade(colour, 0.82)
        return colour
    if climate == TEMPERATE:
        colour = shade(rgb(92, 160, 66), grain(x, y, 12, 0.10))
        for cx, cy in TUFTS:
            dx, dy = x - cx, cy - y
            if 0.0 <= dy < 2.5 and abs(abs(dx) - dy * 0.6) < 0.5:
                return shade(colour, 0.7)
        return colour
    colour = shade(rgb(236, 240, 247), grain(x, y, 13, 0.03))
    for cx, cy, rx, ry in SNOW_DRIFTS:
        if arc(x, y, cx, cy, rx, ry, 0.6):
            return mix(colour, rgb(180, 198, 222), 0.6)
    return colour


def ground(x, y, terrain, climate):
    if terrain == WATER:
        return water_ground(x, y, climate)
    return land_ground(x, y, climate)


def hump_top(x, hump):
    """Top of a rounded hump (centre, half width, base, height) at column x, or None."""
    centre, half_width, base, height = hump
    t = (x - centre) / half_width
    if abs(t) >= 1.0:
        return None
    return base - height * math.sqrt(1.0 - t * t)


# Humps from back to front: a hill with two knolls before it, or a low rocky islet.
LAND_HUMPS = [(15.0, 14.0, 23.0, 19.0), (8.5, 8.5, 37.5, 15.0), (23.5, 8.5, 38.5, 13.0)]
ISLET_HUMPS = [(14.0, 10.0, 34.5, 17.0), (22.0, 7.0, 35.5, 9.0)]
COPSES = [(10, 17), (19, 11), (23, 22), (13, 26), (5, 33), (27, 34)]


def hill_colours(terrain, climate):
    """Lit, shaded and outline colours of a hill or a rocky islet."""
    if terrain == LAND:
        return {
            DRY: (rgb(222, 168, 92), rgb(156, 104, 50), rgb(110, 72, 36)),
            TEMPERATE: (rgb(118, 184, 76), rgb(52, 118, 42), rgb(30, 76, 28)),
            SNOW: (rgb(252, 253, 255), rgb(160, 178, 208), rgb(112, 128, 156)),
        }[climate]
    return {
        DRY: (rgb(206, 160, 104), rgb(140, 100, 62), rgb(96, 68, 42)),
        TEMPERATE: (rgb(156, 150, 142), rgb(90, 86, 84), rgb(56, 54, 54)),
        SNOW: (rgb(156, 156, 164), rgb(88, 88, 98), rgb(56, 56, 66)),
    }[climate]


def paint_hill(terrain, climate):
    cell_top = HILL_HEIGHT - TILE_HEIGHT
    humps = LAND_HUMPS if terrain == LAND else ISLET_HUMPS
    lit, dark, outline = hill_colours(terrain, climate)

    def paint(x, y):
        # The frontmost hump that holds the point paints it.
        for hump in reversed(humps):
            top = hump_top(x, hump)
            if top is not None and top <= y <= hump[2]:
                break
        else:
            if y < cell_top:
                return None
            colour = ground(x, y - cell_top, terrain, climate)
            lowest = max(h[2] for h in humps)
            if terrain == WATER and hump_top(x, humps[0]) is not None and lowest < y < lowest + 1.6:
                return mix(colour, (1.0, 1.0, 1.0), 0.7)  # surf at the waterline
            if terrain == LAND:
                for centre, half_width, base, height in humps:
                    if base < y < base + 2.0 and abs(x - centre - 1.5) < half_width * 0.9:
                        return shade(colour, 0.8)  # a hump's shadow on the ground
            return colour
        centre, half_width, base, height = hump
        # Light from the upper left: the left flank is lit, the right one shaded.
        t = (x - centre) / half_width
        light = max(0.0, min(1.0, 0.6 - 0.7 * t + 0.3 * (base - y) / height))
        colour = mix(dark, lit, light)
        if terrain == WATER and climate != DRY and y < top + (5.0 if climate == SNOW else 2.5):
            cap = rgb(246, 250, 255) if climate == SNOW else rgb(88, 150, 64)
            colour = mix(cap, shade(cap, 0.75), max(0.0, min(1.0, t + 0.3)))
        if terrain == LAND and climate == TEMPERATE:
            # Copses of trees dot the green hill.
            for cx, cy in COPSES:
                dx, dy = x - cx, y - cy
                if dx * dx + dy * dy < 3.2 and y > top + 2.0:
                    colour = rgb(30, 84, 32) if dx + dy > 0.5 else rgb(60, 128, 46)
        colour = shade(colour, grain(x, y, 20 + climate, 0.04))
        if y - top < 1.0:
            colour = mix(colour, outline, 0.7)
        elif base - y < 1.5:
            colour = shade(colour, 0.88)
        return colour

    return paint


def mountain_edges(y, apex_x, apex_y, base_y, left_x, right_x, shoulder):
    """Left and right edges of a mountain at row y, with a shoulder on the right flank."""
    t = (y - apex_y) / (base_y - apex_y)
    if t < 0.0 or t > 1.0:
        return None
    left = apex_x + (left_x - apex_x) * t
    right = apex_x + (right_x - apex_x) * t
    bump = shoulder * t * (1.0 - t) * 4.0
    return left + 0.6 * bump * (1.0 - t), right + bump


def peak_colours(terrain, climate):
    """Lit and shaded rock and the snow line (0 none, as a fraction of the height)."""
    if climate == DRY:
        return rgb(196, 124, 74), rgb(128, 72, 44), 0.0
    if terrain == LAND and climate == TEMPERATE:
        return rgb(158, 152, 146), rgb(96, 92, 92), 0.22
    if climate == TEMPERATE:
        return rgb(150, 146, 140), rgb(88, 86, 86), 0.12
    return rgb(150, 150, 158), rgb(88, 88, 98), 0.5


def paint_peak(terrain, climate):
    cell_top = PEAK_HEIGHT - TILE_HEIGHT
    if terrain == LAND:
        apex_x, apex_y, base_y, left_x, right_x, shoulder = 14.0, 2.0, 52.0, 0.5, 31.5, 3.0
    else:
        apex_x, apex_y, base_y, left_x, right_x, shoulder = 15.0, 10.0, 50.0, 5.0, 27.0, 2.0
    lit, dark, snow_line = peak_colours(terrain, climate)
    height = base_y - apex_y

    def paint(x, y):
        edges = mountain_edges(y, apex_x, apex_y, base_y, left_x, right_x, shoulder)
        if edges is None or not edges[0] <= x <= edges[1]:
            if y < cell_top:
                return None
            colour = ground(x, y - cell_top, terrain, climate)
            if terrain == WATER and edges is None and base_y <= y < base_y + 1.6 and \
                    left_x - 1 <= x <= right_x + 1:
                return mix(colour, (1.0, 1.0, 1.0), 0.7)  # surf around the rock
            if terrain == LAND and base_y <= y < base_y + 1.5 and apex_x < x:
                return shade(colour, 0.8)  # the mountain's shadow on the ground
            return colour
        t = (y - apex_y) / height
        # The crest runs from the apex down and to the right: left of it the lit face.
        crest = apex_x + 4.0 * t + 1.5 * signed(value_noise(y / 3.0, 0.5, 80))
        colour = lit if x < crest else dark
        colour = shade(colour, grain(x, y, 81, 0.08))
        # Snow lies above a jagged line.
        jag = 0.05 * signed(value_noise(x / 2.5, 0.5, 82 + climate))
        if t < snow_line + jag:
            colour = rgb(250, 252, 255) if x < crest else rgb(184, 198, 220)
        elif terrain == LAND and climate == TEMPERATE and t > 0.74 + 0.012 * abs(x % 5.0 - 2.5) * 4:
            colour = rgb(60, 122, 48) if x < crest else rgb(40, 92, 38)  # forest at the foot
        elif terrain == LAND and climate == SNOW and t > 0.8 + 2.0 * jag:
            colour = rgb(222, 230, 240) if x < crest else rgb(170, 184, 206)
        # A dark rim keeps the mountain apart from the ground and from its neighbours.
        if x - edges[0] < 0.8 or edges[1] - x < 0.8:
            colour = shade(colour, 0.65)
        return colour

    return paint


def paint_flat(terrain, climate):
    def paint(x, y):
        return ground(x, y, terrain, climate)

    return paint


def render_tile(paint, width, height):
    """Averages 4 x 4 samples per pixel; a sample that paints None is transparent."""
    pixels = []
    step = 1.0 / SAMPLES
    for py in range(height):
        row = []
        for px in range(width):
            r = g = b = 0.0
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = paint(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        covered += 1
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((clamp8(255 * r / covered), clamp8(255 * g / covered),
                            clamp8(255 * b / covered),
                            clamp8(255 * covered / (SAMPLES * SAMPLES))))
        pixels.append(row)
    return pixels


# The variant images of some flat tiles, tuiles/<n>_<k>.png, for mapbuild --variants: the
# tile's ground turned over or moved by half a tile, so that its texture still joins every
# neighbour seamlessly (it repeats every tile width).
VARIANTS = {
    (WATER, TEMPERATE): [lambda x, y: (TILE_WIDTH - x, y), lambda x, y: (x, TILE_HEIGHT - y)],
    (LAND, DRY): [lambda x, y: (TILE_WIDTH - x, y)],
    (LAND, TEMPERATE): [lambda x, y: (TILE_WIDTH - x, y),
                        lambda x, y: ((x + 16) % TILE_WIDTH, (y + 16) % TILE_HEIGHT)],
}


def make_variant(terrain, climate, place):
    def paint(x, y):
        u, v = place(x, y)
        return ground(u, v, terrain, climate)

    return render_tile(paint, TILE_WIDTH, TILE_HEIGHT)


def make_tile(terrain, relief, climate):
    if relief == FLAT:
        return render_tile(paint_flat(terrain, climate), TILE_WIDTH, TILE_HEIGHT)
    if relief == HILL:
        return render_tile(paint_hill(terrain, climate), TILE_WIDTH, HILL_HEIGHT)
    return render_tile(paint_peak(terrain, climate), TILE_WIDTH, PEAK_HEIGHT)


def main():
    terrain, relief, climate = make_layers()
    write_layer(os.path.join(HERE, "terrain.png"), terrain, 2)
    write_layer(os.path.join(HERE, "relief.png"), relief, 3)
    write_layer(os.path.join(HERE, "climate.png"), climate, 3)

    tiles = os.path.join(HERE, "tuiles")
    os.makedirs(tiles, exist_ok=True)
    for t in (WATER, LAND):
        for r in (FLAT, HILL, PEAK):
            for c in (DRY, TEMPERATE, SNOW):
                pixels = make_tile(t, r, c)
                write_png(os.path.join(tiles, "%d.png" % tile_number(t, r, c)), TILE_WIDTH,
                          len(pixels), 4, pixels)
    for (t, c), places in sorted(VARIANTS.items()):
        for k, place in enumerate(places, 1):
            pixels = make_variant(t, c, place)
            write_png(os.path.join(tiles, "%d_%d.png" % (tile_number(t, FLAT, c), k)),
                      TILE_WIDTH, len(pixels), 4, pixels)


if __name__ == "__main__":
    main()
