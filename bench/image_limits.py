#!/usr/bin/python3
"""Peak memory and time of picture conversions whose inputs claim more than their bytes hold: BMP
run-length data that skips (end of bitmap, deltas), a tiled TIFF whose tiles all share one deflate
block, files cut short after a large header (PNG, JPEG, TGA, QOI, PNM), a WebP of the format's
largest size in 38 bytes, and honest pictures of like sizes whose data fills every pixel (plain
colour at their codec's highest ratio, so they stay small). Each run is a whole
process (the bridge harness running the Convert screen's job) under GNU time, with the outcome it
gave (ok and the output's size, or the refusal's words).

  [taskset -c 0,1] image_limits.py KXCALL [--only NAME,...] [--to FMT,...] [--dir DIR]
                                         [--timeout SECONDS] [--against OTHER_KXCALL]

Every run is held to 4 GB of address space and to the timeout (120 s, or SECONDS), so a run that
would take the machine is cut and shown as such; under taskset every run keeps its cores.
The inputs are generated in a temporary folder and removed afterwards, or kept in DIR for the next
run. Each output's SHA-256 (its first 16 digits) is shown, so two builds' outputs can be compared byte
for byte; with --against each case runs on both builds, one after the other, and both lines are shown.
"""
import os
import struct
import sys
import zlib

# A whole process under GNU time, its outcome and the output's digest: the data benchmark's own.
from dataconv_limits import run_cases


def bmp_rle8(path, w, h, data):
    palette = b''.join(bytes((i, 255 - i, (i * 7) & 255, 0)) for i in range(256))
    off = 14 + 40 + len(palette)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 1, len(data), 2835, 2835, 256, 0)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + info + palette + data)


def rle_claim(path):
    # 8 KB of runs painting a million pixels, then the end of the bitmap: 20000 x 20000 claimed.
    bmp_rle8(path, 20000, 20000, b''.join(bytes((255, i & 255)) for i in range(4000)) + b'\x00\x01')


def rle_delta(path):
    # 18 KB: a few runs, then a delta escape 255 rows up, again and again up a 16384 x 16384 bitmap.
    block = b''.join(bytes((255, i)) for i in range(140)) + b'\x00\x02\x00\xff'
    bmp_rle8(path, 16384, 16384, block * 64 + b'\x00\x01')


def rle_honest(path, w=4000, h=4000):
    # Every row painted in runs of 255 and ended: what an encoder writes for a plain picture.
    row = b''.join(bytes((min(255, w - x), (x // 255) & 255)) for x in range(0, w, 255)) + b'\x00\x00'
    bmp_rle8(path, w, h, row * h + b'\x00\x01')


def ifd_entry(tag, typ, count, value):
    return struct.pack('<HHI', tag, typ, count) + value


def tiff(path, w, h, spp, bps, compression, blocks, tiled, tw=256, th=256, photometric=None, shared=None):
    """A little-endian TIFF; blocks are the strips' or tiles' bytes, shared=(block, count) repeats one
    block count times (every offset the same)."""
    if shared is not None:
        data = shared[0]
        offsets_rel = [0] * shared[1]
        counts = [len(shared[0])] * shared[1]
    else:
        data = b''.join(blocks)
        offsets_rel, counts, at = [], [], 0
        for b in blocks:
            offsets_rel.append(at)
            counts.append(len(b))
            at += len(b)
    n = len(counts)
    photometric = photometric if photometric is not None else (2 if spp >= 3 else 1)
    head = 8
    data_at = head
    arrays_at = data_at + len(data)
    arrays_at += arrays_at & 1
    bps_at = arrays_at
    offs_at = bps_at + 2 * spp
    counts_at = offs_at + 4 * n
    ifd_at = counts_at + 4 * n
    ifd_at += ifd_at & 1

    def longs(at, vals, count):
        return struct.pack('<I', vals[0]) if count == 1 else struct.pack('<I', at)

    entries = [
        ifd_entry(256, 4, 1, struct.pack('<I', w)),
        ifd_entry(257, 4, 1, struct.pack('<I', h)),
        ifd_entry(258, 3, spp, struct.pack('<HH', bps, 0) if spp == 1 else struct.pack('<I', bps_at)),
        ifd_entry(259, 3, 1, struct.pack('<HH', compression, 0)),
        ifd_entry(262, 3, 1, struct.pack('<HH', photometric, 0)),
    ]
    offs = [data_at + o for o in offsets_rel]
    if not tiled:
        entries.append(ifd_entry(273, 4, n, longs(offs_at, offs, n)))
    entries.append(ifd_entry(277, 3, 1, struct.pack('<HH', spp, 0)))
    if not tiled:
        entries.append(ifd_entry(278, 4, 1, struct.pack('<I', (h + n - 1) // n)))
        entries.append(ifd_entry(279, 4, n, longs(counts_at, counts, n)))
    entries.append(ifd_entry(284, 3, 1, struct.pack('<HH', 1, 0)))
    if tiled:
        entries += [ifd_entry(322, 4, 1, struct.pack('<I', tw)), ifd_entry(323, 4, 1, struct.pack('<I', th)),
                    ifd_entry(324, 4, n, longs(offs_at, offs, n)), ifd_entry(325, 4, n, longs(counts_at, counts, n))]
    with open(path, 'wb') as f:
        f.write(b'II*\x00' + struct.pack('<I', ifd_at))
        f.write(data)
        f.write(b'\x00' * (bps_at - (data_at + len(data))))
        f.write(struct.pack('<' + 'H' * spp, *([bps] * spp)))
        f.write(struct.pack('<' + 'I' * n, *offs))
        f.write(struct.pack('<' + 'I' * n, *counts))
        f.write(b'\x00' * (ifd_at - (counts_at + 4 * n)))
        f.write(struct.pack('<H', len(entries)) + b''.join(entries) + b'\x00\x00\x00\x00')


def tiff_shared_tile(path):
    # 20000 x 20000 in 256 x 256 tiles (79 x 79 of them), every tile the same deflate block: 50 KB.
    tile = zlib.compress(bytes(256 * 256 * 3), 9)
    tiff(path, 20000, 20000, 3, 8, 8, None, True, shared=(tile, 79 * 79))


def tiff_shared_strip(path):
    # The same with 20000 strips of one row, all the same deflate block.
    tiff(path, 20000, 20000, 3, 8, 8, None, False, shared=(zlib.compress(bytes(20000 * 3), 9), 20000))


def tiff_honest_tiles(path, side=8192):
    # Every tile its own deflate block of one plain colour.
    n = (side + 255) // 256
    blocks = [zlib.compress(bytes((i % 200, 40, 90)) * (256 * 256), 9) for i in range(n * n)]
    tiff(path, side, side, 3, 8, 8, blocks, True)


def png(path, w, h, colour_type, bit_depth, raw_rows, cut=None):
    """raw_rows(y) gives row y's filtered bytes (filter byte first); cut keeps that many IDAT bytes and
    drops the end of the file."""
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    z = zlib.compressobj(9)
    idat = []
    for y in range(h):
        idat.append(z.compress(raw_rows(y)))
        if cut and sum(map(len, idat)) > cut:
            break
    else:
        idat.append(z.flush())
    idat = b''.join(idat)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, bit_depth, colour_type, 0, 0, 0)))
        if cut:
            f.write(chunk(b'IDAT', idat[:cut]))
        else:
            f.write(chunk(b'IDAT', idat) + chunk(b'IEND', b''))


def png_cut(path):
    # 20000 x 20000 RGBA announced, 4 KB of its data given.
    row = b'\x00' + bytes(20000 * 4)
    png(path, 20000, 20000, 6, 8, lambda y: row, cut=4096)


def png_blank_bits(path):
    # A plain 1-bit picture of 20000 x 20000: every pixel is in the data, 50 KB of it.
    row = b'\x00' + bytes(2500)
    png(path, 20000, 20000, 0, 1, lambda y: row)


def png_blank_grey(path):
    # A plain 8-bit grey picture of 20000 x 20000, about 390 KB.
    row = b'\x00' + bytes(20000)
    png(path, 20000, 20000, 0, 8, lambda y: row)


def png_blank_rgb(path):
    # A plain RGB picture of 16000 x 16000, about 750 KB: a gigabyte as a colour frame.
    row = b'\x00' + bytes(16000 * 3)
    png(path, 16000, 16000, 2, 8, lambda y: row)


def webp_blank(path):
    # WebP's largest picture, one colour: 38 bytes of lossless codes.
    from PIL import Image
    Image.new('RGB', (16383, 16383), (10, 200, 30)).save(path, 'WEBP', lossless=True, method=0)


def webp_plain(path):
    # 8192 x 8192 in blocks of 32 x 32 random greys: its codes take room, so its size is justified.
    from PIL import Image
    im = Image.effect_noise((256, 256), 60).resize((8192, 8192), Image.NEAREST).convert('RGB')
    im.save(path, 'WEBP', lossless=True, method=0)


def gif_blank(path):
    # A plain 20000 x 20000 GIF, about 300 KB.
    from PIL import Image
    Image.new('P', (20000, 20000), 3).save(path)


def jpeg_cut(path):
    # A JPEG of 16 x 16 whose frame header says 20000 x 20000.
    from PIL import Image
    tmp = path + '.small.jpg'
    Image.new('RGB', (16, 16), (200, 30, 40)).save(tmp, quality=90)
    with open(tmp, 'rb') as f:
        d = bytearray(f.read())
    os.remove(tmp)
    i = 2
    while i < len(d):
        marker, length = d[i + 1], struct.unpack('>H', d[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            d[i + 5:i + 9] = struct.pack('>HH', 20000, 20000)
            break
        i += 2 + length
    with open(path, 'wb') as f:
        f.write(d)


def tga_cut(path):
    # Run-length true colour, 20000 x 20000 announced, a few packets given.
    head = struct.pack('<BBBHHBHHHHBB', 0, 0, 10, 0, 0, 0, 0, 0, 20000, 20000, 24, 0x20)
    with open(path, 'wb') as f:
        f.write(head + (b'\xff\x10\x20\x30') * 64)


def qoi_cut(path):
    # A QOI header of 20000 x 20000 and the end marker: nothing in between.
    with open(path, 'wb') as f:
        f.write(b'qoif' + struct.pack('>IIBB', 20000, 20000, 4, 0) + b'\x00' * 7 + b'\x01')


def pnm_cut(path):
    with open(path, 'wb') as f:
        f.write(b'P6\n20000 20000\n255\n' + bytes(4096))


CASES = [
    ('rle-claim.bmp', rle_claim, ['png']),
    ('rle-delta.bmp', rle_delta, ['png']),
    ('rle-honest.bmp', rle_honest, ['png']),
    ('shared-tile.tiff', tiff_shared_tile, ['png']),
    ('shared-strip.tiff', tiff_shared_strip, ['png']),
    ('honest-tiles.tiff', tiff_honest_tiles, ['png']),
    ('cut.png', png_cut, ['jpg']),
    ('blank-bits.png', png_blank_bits, ['jpg', 'tiff']),
    ('blank-grey.png', png_blank_grey, ['jpg', 'tiff']),
    ('blank-rgb.png', png_blank_rgb, ['tiff']),
    ('blank.webp', webp_blank, ['png']),
    ('plain.webp', webp_plain, ['png']),
    ('blank.gif', gif_blank, ['png']),
    ('cut.jpg', jpeg_cut, ['png']),
    ('cut.tga', tga_cut, ['png']),
    ('cut.qoi', qoi_cut, ['png']),
    ('cut.ppm', pnm_cut, ['png']),
]


def main():
    run_cases(__doc__, CASES, 'mq-pictures-')


if __name__ == '__main__':
    sys.exit(main())
