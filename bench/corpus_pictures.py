#!/usr/bin/python3
"""Pictures and fonts of other projects (../shared/corpora) through the program as a user converts
them (the bridge harness running the Convert screen's job), each output read back by an independent
reader and compared with that reader's reading of the source.

  corpus_pictures.py KXCALL [--corpora DIR] [--tsv FILE] [--before TSV] [--magick]

Pictures (PIL reads both sides; RGBA, 16-bit samples as their high byte):
  the PNG suite (pictures/png/png) to bmp and tiff; libjpeg-turbo's and libtiff's test images to png;
  with --magick also the PNG suite and libtiff's images to ImageMagick's dds, psd and pcx (bmp and
  pcx compared with the source flattened onto white, as they are written and as their offers say).
  Verdicts: "same" (every sample), "near" (none off by more than 2), "differs", "output unreadable",
  "refused (PIL reads)", "refused (PIL refuses)", "accepted, PIL refuses". Colours of pixels
  transparent on both sides are not compared. PIL takes the transparent grey of a PNG of fewer than
  8 bits at its scaled value (tbbn0g04.png reads opaque there, not in ImageMagick): its TIFF, which
  keeps the transparency, "differs".
Fonts (fontTools: glyph order, best cmap, outline kind, table tags and every glyph's drawing):
  each font to the three other containers. Verdicts: "exact", "differs", "refused, fontTools reads
  it" (a right refusal where the target cannot hold the outlines), "refused, fontTools also fails",
  "accepted, source unreadable by fontTools", "accepted, output unreadable".

The summary counts each verdict per group; --before names a TSV of an earlier run (this script's, or
fonts-pictures-now.tsv) and lists every conversion that was "same" or "exact" there and is not now.
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

BATCH = 60


def convert(kxcall, cells, home):
    """cells: [(path, target)]; the job results in order, one job a cell."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + '/data', XDG_CONFIG_HOME=home + '/cfg',
               XDG_RUNTIME_DIR=home)
    out = []
    for at in range(0, len(cells), BATCH):
        part = cells[at:at + BATCH]
        lines = ''.join('["kxConvStart", %s]\n' % json.dumps({'files': [f], 'to': t, 'outDir': '%s/out/%d-%d' % (home, at, i)})
                        for i, (f, t) in enumerate(part))
        p = subprocess.run([kxcall, '--wait', '600', '-'], input=lines, capture_output=True, text=True, env=env,
                           timeout=900)
        jobs = {}
        for line in p.stderr.splitlines():
            k = line.find('window.kx.convProgress(')
            if k < 0 or '"done":true' not in line:
                continue
            ev = json.loads(line[k + 23:].rstrip(')'))
            for r in ev.get('results', []):
                jobs[ev['job']] = r
        out += [jobs.get(i + 1, {'ok': False, 'error': 'no result'}) for i in range(len(part))]
    return out


def rgba(path):
    from PIL import Image
    im = Image.open(path)
    im.load()
    if im.mode.startswith('I;16') or im.mode == 'I':
        im = im.convert('I').point(lambda v: v / 256).convert('L')
    return im.convert('RGBA')


def picture_verdict(src_path, target, r):
    from PIL import Image
    try:
        src = rgba(src_path)
    except Exception:
        src = None
    if not r.get('ok'):
        return 'refused (PIL reads)' if src else 'refused (PIL refuses)', r.get('error', '')
    if src is None:
        return 'accepted, PIL refuses', ''
    try:
        out = rgba(r['out'])
    except Exception as e:
        return 'output unreadable', str(e)
    if target in ('pcx', 'bmp'):
        white = Image.new('RGBA', src.size, (255, 255, 255, 255))
        white.alpha_composite(src)
        src = white
    if out.size != src.size:
        return 'differs', 'size %dx%d, not %dx%d' % (out.size + src.size)
    a, b = src.tobytes(), out.tobytes()
    n = most = 0
    for i in range(0, len(a), 4):
        if a[i + 3] == 0 and b[i + 3] == 0:
            continue
        d = max(abs(a[i + k] - b[i + k]) for k in range(4))
        if d:
            n, most = n + 1, max(most, d)
    if n == 0:
        return 'same', ''
    return ('near' if most <= 2 else 'differs'), '%d px, max %d' % (n, most)


def font_facts(path):
    from fontTools.pens.recordingPen import RecordingPen
    from fontTools.ttLib import TTFont
    f = TTFont(path)
    kind = 'CFF' if ('CFF ' in f or 'CFF2' in f) else 'TrueType' if 'glyf' in f else '?'
    tags = sorted(t for t in f.keys() if t not in ('GlyphOrder', 'head', 'DSIG'))
    glyphs, drawn = f.getGlyphSet(), {}
    for g in f.getGlyphOrder():
        pen = RecordingPen()
        try:
            glyphs[g].draw(pen)
        except Exception as e:
            pen.value = [('error', str(e))]
        drawn[g] = pen.value
    return f.getGlyphOrder(), f.getBestCmap() if 'cmap' in f else None, kind, tags, drawn


def font_verdict(src_path, r):
    try:
        src, why = font_facts(src_path), ''
    except Exception as e:
        src, why = None, '%s: %s' % (type(e).__name__, e)
    if not r.get('ok'):
        if src:
            return 'refused, fontTools reads it', r.get('error', '')
        return 'refused, fontTools also fails', r.get('error', '') + ' | fontTools: ' + why
    try:
        out = font_facts(r['out'])
    except Exception as e:
        return ('accepted, output unreadable' if src else 'accepted, source unreadable by fontTools'), \
            'out: %s: %s' % (type(e).__name__, e)
    if src is None:
        return 'accepted, source unreadable by fontTools', why
    lost = [k for k, a, b in zip(('glyph order', 'cmap', 'outlines', 'tables', 'drawings'), src, out) if a != b]
    return ('differs', ', '.join(lost)) if lost else ('exact', '')


def right(verdict):
    """Whether a verdict is every sample or every drawing kept."""
    return verdict.endswith(' same') or verdict == 'exact'


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('kxcall')
    here = os.path.dirname(os.path.abspath(__file__))
    # ../shared/corpora beside the clone (or beside the folder of work trees it is one of).
    up = [os.path.join(here, *['..'] * n, 'shared/corpora/files') for n in (2, 3)]
    ap.add_argument('--corpora', default=os.path.normpath(next((u for u in up if os.path.isdir(u)), up[0])))
    ap.add_argument('--tsv', help='every conversion and its verdict')
    ap.add_argument('--before', help='an earlier TSV: what was same or exact there and is not now')
    ap.add_argument('--magick', action='store_true', help="also ImageMagick's dds, psd and pcx")
    a = ap.parse_args()
    root = a.corpora
    if not os.path.isdir(root):
        sys.exit(f'no corpora at {root} (--corpora)')
    pictures = os.path.join(root, 'pictures')
    suite = sorted(glob.glob(pictures + '/png/png/*.png'))
    others = sorted(f for f in glob.glob(pictures + '/jpeg/testimages/*') + glob.glob(pictures + '/tiff/test/images/*')
                    if os.path.isfile(f))
    groups = [('png', [(f, t) for f in suite for t in ('bmp', 'tiff')]), ('jt', [(f, 'png') for f in others])]
    if a.magick:
        tiffs = [f for f in others if '/tiff/' in f]
        groups.append(('magick', [(f, t) for f in suite + tiffs for t in ('dds', 'psd', 'pcx')]))
    fonts = sorted(f for f in glob.glob(root + '/fonts/**/*', recursive=True) if f.rsplit('.', 1)[-1] in
                   ('ttf', 'otf', 'woff', 'woff2'))
    groups.append(('font', [(f, t) for f in fonts for t in ('ttf', 'otf', 'woff', 'woff2') if t != f.rsplit('.', 1)[-1]]))

    home = tempfile.mkdtemp(prefix='mq-corpus-pictures-')
    rows, counts = [], {}
    try:
        for group, cells in groups:
            results = convert(a.kxcall, cells, home)
            for (f, t), r in zip(cells, results):
                verdict, detail = font_verdict(f, r) if group == 'font' else picture_verdict(f, t, r)
                name = os.path.relpath(f, os.path.join(root, 'fonts' if group == 'font' else 'pictures'))
                label = verdict if group == 'font' else group + ' ' + verdict
                rows.append((label, '%s -> %s' % (name, t), detail))
                counts.setdefault(group, {}).setdefault(verdict, 0)
                counts[group][verdict] += 1
            shutil.rmtree(home + '/out', ignore_errors=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if a.tsv:
        with open(a.tsv, 'w') as f:
            f.write('verdict\tconversion\tdetail\n')
            for r in sorted(rows):
                f.write('\t'.join(x.replace('\t', ' ').replace('\n', ' ') for x in r) + '\n')
    for group, c in counts.items():
        print('%-7s %s' % (group, ', '.join('%s %d' % kv for kv in sorted(c.items(), key=lambda kv: -kv[1]))))
    if a.before:
        good = {}
        with open(a.before) as f:
            for line in f:
                p = line.rstrip('\n').split('\t')
                if len(p) >= 2 and (right(p[0]) or p[0].startswith('accepted, source')):
                    good[p[1]] = p[0]
        now = {conv: verdict for verdict, conv, _ in rows}
        fell = sorted(c for c, v in good.items() if c in now and now[c] != v and not right(now[c]))
        print('%d of %d that were right before are not now%s' % (len(fell), len(good), ':' if fell else ''))
        for c in fell:
            print('  %s: %s, now %s' % (c, good[c], now[c]))


if __name__ == '__main__':
    main()
