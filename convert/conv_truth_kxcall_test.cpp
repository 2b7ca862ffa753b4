// The real program, through the bridge harness: a sample of each everyday kind, converted to every
// target the Convert screen offers it with the built-in converters (and to a few through ffmpeg), each
// "ok" read back by an independent reader (Python's own modules, pandoc, pdftotext, PIL, ffprobe).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/str.h"
#include "tools/kxcall/harness.h"

namespace mq {
namespace {

// Reads a manifest of cells (source, target, output, the words the output must hold) and prints one
// line per cell: "ok", "bad: why" or "unchecked: why".
constexpr const char* kChecker = R"PY(
import base64, csv, configparser, gzip, hashlib, html.parser, io, json, os, re, sqlite3, subprocess
import shutil, sys, tarfile, tempfile, tomllib, xml.etree.ElementTree as ET, zipfile
cells = json.load(open(sys.argv[1]))

# Every RTF output read by one LibreOffice run, as UTF-8 text.
office_text = {}
rtfs = [c['out'] for c in cells if c['to'] == 'rtf']
if rtfs and shutil.which('soffice'):
    work = tempfile.mkdtemp()
    subprocess.run(['soffice', '-env:UserInstallation=file://' + work + '/profile', '--headless', '--convert-to',
                    'txt:Text (encoded):UTF8', '--outdir', work + '/txt'] + rtfs, capture_output=True, timeout=600)
    names = {}
    for p in rtfs: names.setdefault(os.path.splitext(os.path.basename(p))[0], []).append(p)
    for p in rtfs:
        stem = os.path.splitext(os.path.basename(p))[0]
        t = os.path.join(work, 'txt', stem + '.txt')
        if len(names[stem]) == 1 and os.path.exists(t): office_text[p] = open(t, encoding='utf-8-sig').read()

def text_of(path, kind):
    data = open(path, 'rb').read()
    if kind == 'rtf':
        # pandoc drops the letter after a Unicode escape's fallback: LibreOffice reads RTF here.
        if path not in office_text: return None
        return office_text[path]
    if kind in ('docx', 'odt', 'epub'):
        return subprocess.run(['pandoc', '-f', kind, '-t', 'plain', path], capture_output=True, check=True).stdout.decode()
    if kind == 'pdf':
        return subprocess.run(['pdftotext', '-enc', 'UTF-8', path, '-'], capture_output=True, check=True).stdout.decode()
    if kind == 'html':
        class P(html.parser.HTMLParser):
            out = []
            def handle_data(self, d): self.out.append(d)
        p = P(); p.feed(data.decode('utf-8')); return ' '.join(p.out)
    if kind == 'xlsx':
        import openpyxl
        wb = openpyxl.load_workbook(path)
        return ' '.join(str(c.value) for ws in wb for row in ws.iter_rows() for c in row if c.value is not None)
    if kind == 'ods':
        root = ET.fromstring(zipfile.ZipFile(path).read('content.xml'))
        return ' '.join(root.itertext())
    if kind in ('csv', 'tsv'):
        rows = list(csv.reader(io.StringIO(data.decode('utf-8-sig')), delimiter='\t' if kind == 'tsv' else ','))
        return ' '.join(c for r in rows for c in r)
    if kind == 'json':
        return json.dumps(json.loads(data), ensure_ascii=False)
    if kind == 'ndjson':
        return ' '.join(json.dumps(json.loads(l), ensure_ascii=False) for l in data.decode().splitlines() if l.strip())
    if kind == 'yaml':
        import yaml
        return json.dumps(yaml.safe_load(data.decode()), ensure_ascii=False, default=str)
    if kind == 'toml':
        return json.dumps(tomllib.loads(data.decode()), ensure_ascii=False, default=str)
    if kind == 'xml':
        return ' '.join(ET.fromstring(data).itertext()) + ' ' + data.decode()
    if kind == 'ini':
        c = configparser.ConfigParser(interpolation=None); c.read_string(data.decode('utf-8-sig'))
        return ' '.join(k + ' ' + v for s in c.sections() for k, v in c[s].items())
    if kind == 'sql':
        db = sqlite3.connect(':memory:'); db.executescript(data.decode())
        out = []
        for (t,) in db.execute("select name from sqlite_master where type='table'"):
            for r in db.execute('select * from "%s"' % t): out += [str(v) for v in r]
        return ' '.join(out)
    if kind in ('md', 'txt', 'srt', 'vtt', 'ass', 'sbv', 'lrc', 'sub', 'ttml', 'vcf', 'ics', 'svg'):
        t = data.decode('utf-8-sig')
        return re.sub(r'\r?\n[ \t]', '', t) if kind in ('vcf', 'ics') else t
    return None

def qoi(path):
    # The QOI decoder of its format description; this PIL has none.
    from PIL import Image
    d = open(path, 'rb').read()
    if d[:4] != b'qoif': raise ValueError('no QOI signature')
    w, h = int.from_bytes(d[4:8], 'big'), int.from_bytes(d[8:12], 'big')
    px, seen, out, i = (0, 0, 0, 255), [(0, 0, 0, 0)] * 64, [], 14
    while len(out) < w * h:
        b = d[i]; i += 1
        r, g, bl, a = px
        if b == 0xFE: px = (d[i], d[i + 1], d[i + 2], a); i += 3
        elif b == 0xFF: px = tuple(d[i:i + 4]); i += 4
        elif b >> 6 == 0: px = seen[b]
        elif b >> 6 == 1: px = ((r + (b >> 4 & 3) - 2) & 255, (g + (b >> 2 & 3) - 2) & 255, (bl + (b & 3) - 2) & 255, a)
        elif b >> 6 == 2:
            dg = (b & 63) - 32; n = d[i]; i += 1
            px = ((r + dg + (n >> 4) - 8) & 255, (g + dg) & 255, (bl + dg + (n & 15) - 8) & 255, a)
        else:
            out += [px] * ((b & 63) + 1); continue
        seen[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px
        out.append(px)
    im = Image.new('RGBA', (w, h)); im.putdata(out[:w * h])
    return im.convert('RGB')

def picture(path):
    from PIL import Image
    if path.endswith('.qoi'): return qoi(path)
    im = Image.open(path); im.load()
    # 16-bit grey: its high byte, as the 8-bit files hold it (PIL's own conversion clips instead).
    if im.mode.startswith('I;16') or im.mode == 'I': im = im.convert('I').point(lambda v: v * (1 / 256.0)).convert('L')
    return im.convert('RGB')

def members(path, kind):
    if kind == 'zip':
        z = zipfile.ZipFile(path)
        return {n: z.read(n) for n in z.namelist() if not n.endswith('/')}
    t = tarfile.open(path)
    return {m.name: t.extractfile(m).read() for m in t.getmembers() if m.isfile()}

def check(c):
    src, to, out, words = c['src'], c['to'], c['out'], c['words']
    raw = open(src, 'rb').read()
    if to == 'folder':
        files = {os.path.relpath(os.path.join(d, f), out): open(os.path.join(d, f), 'rb').read()
                 for d, _, fs in os.walk(out) for f in fs}
        return 'ok' if files == members(src, c['srcKind']) else 'bad: the folder holds %r' % sorted(files)
    if to in ('csvs', 'png-frames'):
        return 'ok' if os.path.isdir(out) and os.listdir(out) else 'bad: an empty folder'
    got = open(out, 'rb').read()
    name = os.path.basename(src)
    if to in ('md5', 'sha1', 'sha256', 'sha512'):
        want = hashlib.new(to, raw).hexdigest() + ' *' + name + '\n'
        return 'ok' if got.decode() == want else 'bad: %r' % got[:80]
    if to == 'b64':
        return 'ok' if base64.b64decode(got) == raw else 'bad: decodes to other bytes'
    if to == 'datauri':
        if not got.startswith(b'data:') or b',' not in got: return 'bad: not a data URI'
        head, body = got.split(b',', 1)
        data = base64.b64decode(body)
        if not head.startswith(b'data:image/') or not c.get('pixels'):
            return 'ok' if data == raw else 'bad: the data URI holds other bytes'
        if data == raw: return 'ok'  # the picture's own file, every frame and tag of it
        tmp = out + '.picture'
        open(tmp, 'wb').write(data)
        out, to, got = tmp, 'png', data
    if to == 'hex':
        body = b''.join(bytes.fromhex(l[10:58].decode()) for l in got.splitlines() if l)
        return 'ok' if body == raw else 'bad: the dump holds other bytes'
    if to == 'gz':
        return 'ok' if gzip.decompress(got) == raw else 'bad: gunzips to other bytes'
    if to in ('zip', 'tar', 'tar.gz'):
        if c['srcKind'] in ('zip', 'tar', 'tar.gz'):
            return 'ok' if members(out, to) == members(src, c['srcKind']) else 'bad: other members'
        if to == 'zip':
            z = zipfile.ZipFile(out); names = z.namelist()
            return 'ok' if names == [name] and z.read(name) == raw else 'bad: zip holds %r' % names
        t = tarfile.open(out); names = t.getnames()
        return 'ok' if names == [name] and t.extractfile(name).read() == raw else 'bad: tar holds %r' % names
    if to.startswith('txt-'):
        if c['recoded']:
            def dec(b):
                for bom, enc in ((b'\xef\xbb\xbf', 'utf-8'), (b'\xff\xfe', 'utf-16-le'), (b'\xfe\xff', 'utf-16-be')):
                    if b.startswith(bom): return b[len(bom):].decode(enc)
                try: return b.decode('utf-8')
                except UnicodeDecodeError: return b.decode('cp1252')
            want = dec(raw)
            if to == 'txt-crlf': want = want.replace('\r\n', '\n').replace('\n', '\r\n')
            if to == 'txt-lf': want = want.replace('\r\n', '\n')
            if to == 'txt-utf16' and not got.startswith(b'\xff\xfe'): return 'bad: no UTF-16 mark'
            if to == 'txt-ansi':
                return 'ok' if got.decode('cp1252') == want else 'bad: %r' % got[:80]
            return 'ok' if dec(got) == want else 'bad: %r' % got[:80]
        t = got.decode('cp1252') if to == 'txt-ansi' else got.decode('utf-16') if to == 'txt-utf16' else got.decode('utf-8')
        if '<' in t or '{\\rtf' in t: return 'bad: markup %r' % t[:80]
        missing = [w for w in words if w not in t]
        return 'ok' if not missing else 'bad: lacks %r in %r' % (missing, t[:120])
    if to in ('png', 'jpg', 'gif', 'bmp', 'webp', 'tiff', 'ico', 'tga', 'qoi', 'pbm', 'pgm', 'ppm', 'pnm', 'pcx', 'psd',
              'dds', 'jp2', 'pdf'):
        if not c.get('pixels'): return 'unchecked: no pixels to compare'
        w, h, rgb = c['pixels']
        label = c.get('label') or ''
        # 16-bit samples are kept where the format holds them, else the note says what the file holds.
        if c.get('deep'):
            if to == 'png' and got[24] != 16: return 'bad: %d bits a sample, the source has 16' % got[24]
            if to == 'tiff':
                from PIL import Image
                bits = Image.open(out).tag_v2.get(258)
                if not bits or bits[0] != 16: return 'bad: %r bits a sample, the source has 16' % (bits,)
            if to not in ('png', 'tiff', 'pdf') and '8 bits' not in label and 'lossy' not in label \
                    and 'colours' not in label and 'black and white' not in label and 'icon' not in label:
                return 'bad: the 16-bit source is written with fewer bits under %r' % label
        # Every frame or page is kept where the format holds them, else the note says which one is.
        frames = c.get('frames', 1)
        if frames > 1 and 'first frame' not in label and 'first page only' not in label and 'no layers' not in label:
            if to == 'pdf':
                n = int(re.search(r'Pages:\s+(\d+)', subprocess.run(['pdfinfo', out], capture_output=True).stdout.decode()).group(1))
            elif to in ('gif', 'tiff', 'webp'):
                from PIL import Image
                n = getattr(Image.open(out), 'n_frames', 1)
            else:
                return 'bad: %d frames in the source, one kept under %r' % (frames, label)
            if n != frames: return 'bad: %d of %d frames kept under %r' % (n, frames, label)
        if to == 'pdf':
            page = out + '.page'
            subprocess.run(['pdftoppm', '-r', '72', '-singlefile', '-png', out, page], check=True, capture_output=True)
            out = page + '.png'
            c['dpiScale'] = True
        try: im = picture(out)
        except Exception as e: return 'bad: PIL cannot read it: %s' % e
        if to == 'ico': return 'ok'
        if c.get('dpiScale'):  # a page of 96-dpi pixels rendered at 72
            w, h = round(w * 0.75), round(h * 0.75)
        if (abs(im.size[0] - w) > 1 or abs(im.size[1] - h) > 1) if c.get('dpiScale') else im.size != (w, h):
            return 'bad: %dx%d, not %dx%d' % (im.size + (w, h))
        px = im.getpixel((0, 0))
        if to in ('pbm', 'pgm'):  # grey: the corner's luminance, or for black and white its side of the middle
            lum = (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) // 1000
            rgb = [0 if lum < 128 else 255] * 3 if to == 'pbm' else [lum] * 3
        return 'ok' if all(abs(a - b) < 40 for a, b in zip(px, rgb)) else 'bad: corner %r, not %r' % (px, rgb)
    if to in ('mp4', 'mkv', 'avi', 'm4v', 'mov', 'webm', 'mp3', 'wav', 'flac', 'ogg', 'm4a'):
        r = subprocess.run(['ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', out],
                           capture_output=True)
        d = float(r.stdout or 0)
        return 'ok' if r.returncode == 0 and abs(d - c['duration']) < 0.5 else 'bad: duration %r' % r.stdout
    try:
        t = text_of(out, to)
    except Exception as e:
        return 'bad: %s cannot be read: %s' % (to, e)
    if t is None: return 'unchecked: no reader for ' + to
    missing = [w for w in words if w not in t]
    return 'ok' if not missing else 'bad: lacks %r in %r' % (missing, t[:160])

for c in cells:
    try: print(check(c))
    except Exception as e: print('bad: %s' % e)
)PY";

// Writes the samples that need a real writer into the folder it is given.
constexpr const char* kMaker = R"PY(
import io, os, sys, tarfile, zipfile
from PIL import Image
import openpyxl
home = sys.argv[1]
im = Image.new('RGB', (16, 8), (0, 0, 255))
im.paste((255, 0, 0), (0, 0, 8, 8))
for ext in ('png', 'jpg', 'gif', 'bmp', 'webp', 'tiff', 'tga', 'pcx'):
    im.save(os.path.join(home, 'pic.' + ext))
# Pictures as other programs write them: 16-bit samples, frames and pages, transparency, few bits,
# a phone's sideways JPEG.
import struct, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
raw = b''.join(b'\0' + b''.join(struct.pack('>3H', 65535 if x < 8 else 0, 257 * y, 0 if x < 8 else 65535) for x in range(16))
              for y in range(8))
open(os.path.join(home, 'deep.png'), 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 8, 16, 2, 0, 0, 0)) +
                                                 chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
g = Image.new('I;16', (16, 8)); g.putdata([50000 if x < 8 else 3000 for y in range(8) for x in range(16)])
g.save(os.path.join(home, 'deep.tiff'))
frames = [im.copy(), Image.new('RGB', (16, 8), (0, 255, 0)), Image.new('RGB', (16, 8), (255, 255, 0))]
frames[0].save(os.path.join(home, 'anim.gif'), save_all=True, append_images=frames[1:], duration=100, loop=0)
frames[0].save(os.path.join(home, 'pages.tiff'), save_all=True, append_images=frames[1:])
frames[0].save(os.path.join(home, 'anim.png'), save_all=True, append_images=frames[1:], duration=100, loop=0)
frames[0].save(os.path.join(home, 'anim.webp'), save_all=True, append_images=frames[1:], duration=100, loop=0, lossless=True)
clear = im.convert('RGBA'); clear.putpixel((15, 7), (0, 0, 0, 0)); clear.save(os.path.join(home, 'clear.gif'))
bw = Image.new('1', (16, 8), 1); bw.paste(0, (0, 0, 8, 8))
bw.save(os.path.join(home, 'one.bmp'))
im.convert('P', palette=Image.ADAPTIVE, colors=16).save(os.path.join(home, 'four.bmp'))
bw.save(os.path.join(home, 'one.pcx'))
ex = Image.Exif(); ex[274] = 6
im.rotate(90, expand=True).save(os.path.join(home, 'turned.jpg'), quality=95, exif=ex.tobytes())
wb = openpyxl.Workbook(); ws = wb.active; ws.append(['City', 'Count']); ws.append(['Z\u00fcrich', 42])
wb.save(os.path.join(home, 'book.xlsx'))
members = {'a.txt': b'first\n', 'sub/b.txt': 'Z\u00fcrich\n'.encode()}
with zipfile.ZipFile(os.path.join(home, 'pack.zip'), 'w') as z:
    for n, d in members.items(): z.writestr(n, d)
for ext, mode in (('tar', 'w'), ('tar.gz', 'w:gz')):
    with tarfile.open(os.path.join(home, 'pack.' + ext), mode) as t:
        for n, d in members.items():
            i = tarfile.TarInfo(n); i.size = len(d); t.addfile(i, io.BytesIO(d))
)PY";

// The cells converted by LibreOffice and the printing browser, when they are installed.
const std::string kEngineCells[] = {"page.html>pdf", "doc.docx>pdf", "book.xlsx>pdf", "doc.pptx>pdf", "doc.odt>pdf",
                                    "page.md>pdf", "book.xlsx>docx",
                                    // ImageMagick's targets and sources that other readers must open
                                    "clear.gif>psd", "one.bmp>psd", "four.bmp>psd", "pages.tiff>psd", "deep.png>psd",
                                    "pic.png>psd", "pic.png>dds", "one.bmp>pcx", "pic.png>pcx", "one.pcx>png",
                                    "pic.pcx>bmp", "pic.pcx>qoi", "anim.gif>psd",
                                    // frames and pages to one picture, depths and turns
                                    "anim.webp>jp2", "anim.webp>pcx", "anim.png>dds", "pages.tiff>psd", "one.bmp>jp2",
                                    "deep.png>jp2", "turned.jpg>psd", "deep.tiff>pcx"};

// One input file and what its conversions are checked against. The table below fills it by
// position, so a new field belongs at the end with a default. The flags and numbers travel to the
// Python checker through the manifest, where they choose how an output is compared.
struct sample {
  std::string name;     // file name in the private home
  // The write loop passes over a sample whose bytes are empty, so its file has to be put into the
  // home by the maker script or by pandoc before the offers are asked for.
  std::string bytes;    // empty: made by a program below
  // The checker looks for each word as a plain substring of the text it reads back. With an empty
  // list a text target passes as soon as its reader can open the file.
  std::vector<std::string> words;  // what every text or table made of it must hold
  // Becomes "recoded" in the manifest and matters for the txt- targets. When true the whole
  // decoded text must equal the source's; when false the output must hold the words and no "<" or
  // "{\rtf", since the source was markup or binary and went through a text step.
  bool text = false;    // the user's own text: a re-encoding gives back the same characters
  // Either empty or exactly five numbers. When empty the manifest gets no "pixels" key, and the
  // checker answers "unchecked" for a picture target instead of comparing size and corner.
  std::vector<int> pixels{};  // width, height, corner r, g, b
  // Makes the checker demand 16 bits a sample from PNG and TIFF outputs. Another picture format,
  // PDF aside, passes only when the offer's label admits the loss, for example with "8 bits" or
  // "lossy".
  bool deep = false;          // 16-bit samples
  // Above 1, the checker counts the frames or pages of PDF, GIF, TIFF and WebP outputs, and in
  // other picture formats fails the cell, unless the label says that one frame or page is kept or
  // that there are no layers.
  int frames = 1;             // frames or pages
};

// A 16x8 picture, red on the left and blue on the right (wide enough for JPEG's colour blocks).
std::string ppm() {
  // The binary PPM header gives the width, height and highest sample value; 16 * 8 * 3 = 384 bytes
  // of samples must follow it.
  std::string s = "P6\n16 8\n255\n";
  // Rows go from top to bottom, so the first three bytes are the red corner the checker compares.
  // The explicit length 3 is needed because the samples hold zero bytes: built from a plain C
  // string, red would shrink to one byte and blue to none.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) s += x < 8 ? std::string("\xFF\0\0", 3) : std::string("\0\0\xFF", 3);
  return s;
}

// Runs in four stages: put the samples into the private home, ask the program what it offers for
// each, convert everything in one batch with one job a target, then hand the successful outputs to
// the Python checker. Samples, cells, manifest entries and verdicts are tied together by index
// alone, so their orders must not be changed separately.
TEST(ConvTruthKxcall, EveryOfferedBuiltinTargetWritesTheFileAskedFor) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  // The same fixed path is used to run the maker and the checker. The maker also imports PIL and
  // openpyxl; without them its run fails the assertion further down rather than skipping the test.
  if (!isRegular("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed: no independent reader";
  // Set before both runs of the harness, of which the second carries well over a hundred
  // conversions in one call.
  h.waitSeconds = 300;
  // Written as UTF-8 bytes so that the expected word doesn't depend on the source file's encoding.
  // The escape \xBC ends at the "r", which is no hex digit; a following letter from a to f would
  // be taken into it.
  const std::string z = "Z\xC3\xBCrich";  // the accent must survive every step
  // The document entry has to stay last, because it is removed with pop_back when pandoc can't
  // make it. Expected words are in UTF-8 even where the file isn't: latin.txt stores the accented
  // e as the single byte E9, and its word has C3 A9. In the plain PBM a 1 is black, so the first
  // bit gives the corner 0, 0, 0.
  std::vector<sample> samples = {
      {"notes.txt", "Harbour of " + z + "\nBoats came in early.\n", {z, "Boats came in early."}, true},
      {"crlf.txt", "Harbour of " + z + "\r\nBoats\r\n", {z, "Boats"}, true},
      {"latin.txt", "Caf\xE9 in Z\xFCrich\n", {"Caf\xC3\xA9"}, true},
      {"page.md", "# Harbour\n\nBoats of " + z + ".\n\n| City | Count |\n|---|---|\n| " + z + " | 42 |\n", {z, "42"}, true},
      {"page.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Port</title></head><body><h1>Harbour</h1>"
       "<table><tr><th>City</th><th>Count</th></tr><tr><td>" + z + "</td><td>42</td></tr></table></body></html>",
       {z, "42"}, true},
      {"table.csv", "City,Count\n" + z + ",42\n", {z, "42"}, true},
      {"data.json", "[{\"City\": \"" + z + "\", \"Count\": 42}]\n", {z, "42"}, true},
      {"data.ndjson", "{\"City\": \"" + z + "\", \"Count\": 42}\n{\"City\": \"Bern\", \"Count\": 7}\n", {z, "Bern"}, true},
      {"data.toml", "[port]\nCity = \"" + z + "\"\nCount = 42\n", {z, "42"}, true},
      {"data.yaml", "- City: " + z + "\n  Count: 42\n", {z, "42"}, true},
      {"subs.srt", "1\n00:00:01,000 --> 00:00:02,500\nBoats of " + z + "\n\n", {"Boats of " + z}, true},
      {"subs.ttml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div>"
       "<p begin=\"00:00:01.000\" end=\"00:00:02.500\">Boats of " + z + "</p></div></body></tt>\n",
       {"Boats of " + z}, true},
      {"card.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna " + z + "\r\nTEL:+41 44 123\r\nEND:VCARD\r\n", {"Anna " + z}, true},
      {"cal.ics",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Ferry to " + z +
           "\r\nDTSTART:20240105T090000\r\nDTEND:20240105T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {"Ferry to " + z}, true},
      {"pic.ppm", ppm(), {}, false, {16, 8, 255, 0, 0}},
      {"pic.pbm", std::string("P1\n3 2\n1 0 1\n0 1 0\n"), {}, false, {3, 2, 0, 0, 0}},
      {"doc.docx", "", {z, "42"}},
  };
  // Stays false both when pandoc is absent and when its run fails; the Word sample and the four
  // other document kinds are then left out and the rest of the test still runs.
  bool haveDocx = false;
  if (!findOnPath("pandoc").empty()) {
    // The Markdown holds the city and the number that the Word sample's words ask for. It isn't a
    // sample itself, but it stays in the home as the source of the other pandoc documents below.
    ASSERT_TRUE(writeFile(h.home + "/doc.md", "# Report\n\nBoats of " + z + ".\n\n| City | Count |\n|---|---|\n| " + z +
                                                  " | 42 |\n")
                    .has_value());
    auto r = runProcess(ProcSpec{.argv = {"pandoc", "-o", h.home + "/doc.docx", h.home + "/doc.md"}});
    haveDocx = r && r->status == 0;
  }
  // Removes doc.docx, the last entry of the table. This must come before any push_back, or another
  // sample would be dropped and a file that was never written would be offered for conversion.
  if (!haveDocx) samples.pop_back();
  for (const sample& s : samples) {
    // Empty bytes mean the file comes from elsewhere; writing them would replace the finished
    // doc.docx with an empty file.
    if (!s.bytes.empty()) {
      ASSERT_TRUE(writeFile(h.home + "/" + s.name, s.bytes).has_value());
    }
  }
  // Pictures, a workbook and archives by Python's own writers, documents by pandoc.
  const std::vector<int> redBlue = {16, 8, 255, 0, 0};
  // The script is passed as text with -c, which makes the home folder its sys.argv[1]. It has to
  // finish before the offers are asked for, since those are requested by the paths of the files it
  // writes.
  auto made = runProcess(ProcSpec{.argv = {"/usr/bin/python3", "-c", kMaker, h.home}, .timeout = std::chrono::milliseconds(120000)});
  // Two kinds of failure are told apart: an empty result means the process could not be run and
  // carries an error, while a non-zero status means the script failed and the end of its error
  // output explains why.
  ASSERT_TRUE(made && made->status == 0) << (made ? made->errTail : made.error().text());
  // These extensions repeat the list in the maker's own save loop, and the two must change
  // together. The red and blue picture has the same size and corner in each format, so one set of
  // expected pixels serves them all.
  for (std::string ext : {"png", "jpg", "gif", "bmp", "webp", "tiff", "tga", "pcx"})
    samples.push_back({"pic." + ext, "", {}, false, redBlue});
  // Red on the left: a 16-bit PNG and a grey TIFF, frames and pages, transparency, 1 and 4 bits, a
  // JPEG stored sideways whose upright picture is red on the left.
  samples.push_back({"deep.png", "", {}, false, redBlue, true});
  // The left half is written as the 16-bit grey 50000, and the checker compares high bytes: 50000
  // / 256 = 195.3, hence 195 in all three channels. It allows a difference below 40, and the right
  // half's 3000 would give about 11, well outside it.
  samples.push_back({"deep.tiff", "", {}, false, {16, 8, 195, 195, 195}, true});
  // The 3 matches the maker's list: the red and blue picture, then a green and a yellow one.
  // Corner and size are those of the first frame, so an output that kept the green frame alone
  // would fail on its colour.
  samples.push_back({"anim.gif", "", {}, false, redBlue, false, 3});
  samples.push_back({"pages.tiff", "", {}, false, redBlue, false, 3});
  samples.push_back({"anim.png", "", {}, false, redBlue, false, 3});
  samples.push_back({"anim.webp", "", {}, false, redBlue, false, 3});
  // Only the bottom right pixel is transparent, so the compared corner stays red whatever a target
  // does with transparency.
  samples.push_back({"clear.gif", "", {}, false, redBlue});
  // One bit a pixel, black on the left and white on the right; a converter that swapped the two
  // palette entries would give a white corner and fail.
  samples.push_back({"one.bmp", "", {}, false, {16, 8, 0, 0, 0}});
  samples.push_back({"four.bmp", "", {}, false, redBlue});
  samples.push_back({"one.pcx", "", {}, false, {16, 8, 0, 0, 0}});
  // The file stores the picture 8 wide and 16 high with an orientation tag of 6, while the values
  // here describe it upright. The checker's reader doesn't apply the tag, so an output made
  // without turning the pixels fails on its size as well as on its corner, which is blue as
  // stored.
  samples.push_back({"turned.jpg", "", {}, false, {16, 8, 255, 0, 0}});
  samples.push_back({"book.xlsx", "", {z, "42"}});
  // No words are needed: archive and folder outputs are compared member by member with the source,
  // names and bytes alike.
  for (std::string ext : {"zip", "tar", "tar.gz"}) samples.push_back({"pack." + ext, "", {}});
  // All four come from the doc.md written earlier, so they exist only if the Word document could
  // be made. By now pandoc has proved that it works, so a failure here fails the test instead of
  // dropping the sample.
  if (haveDocx) {
    for (std::string ext : {"odt", "epub", "rtf", "pptx"}) {
      // The -s flag matters for RTF, which pandoc otherwise writes as a fragment without the
      // header that makes it a document.
      auto r = runProcess(ProcSpec{.argv = {"pandoc", "-s", "-o", h.home + "/doc." + ext, h.home + "/doc.md"}});
      ASSERT_TRUE(r && r->status == 0) << ext;
      samples.push_back({"doc." + ext, "", {z}, ext == "rtf"});  // RTF is text of the user's: re-encoded as it is
    }
  }

  // First what is offered, then one job a target, each into a folder of its own.
  std::string err, lines;
  // One request line a sample, in the order of the list; the answers carry no file name here and
  // are matched by position.
  for (const sample& s : samples) lines += "[\"kxConvTargets\", " + kxtest::quote(h.home + "/" + s.name) + "]\n";
  std::vector<Json> offered;
  // An answer that isn't valid JSON is kept as a null instead of being skipped. The positions
  // after it stay right, and the array assertion below then names the sample concerned.
  for (auto& l : split(h.run(lines, err), "\n"))
    if (!l.empty()) offered.push_back(jsonDecode(l).value_or(Json()));
  ASSERT_EQ(offered.size(), samples.size()) << err;
  // One job a target, for every sample it is offered to, each into a folder of its own.
  std::map<std::string, std::vector<size_t>> byTarget;
  // Keyed by sample and target together, because the same target can carry different notes for
  // different sources: a GIF may lose frames where a PNG has just one.
  std::map<std::pair<size_t, std::string>, std::string> labels;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Also catches a null answer, which would mean that nothing is offered for this sample.
    ASSERT_TRUE(offered[i].is_array()) << samples[i].name;
    for (auto& row : offered[i]) {
      const std::string to = row["to"].get<std::string>();
      // The slow engines on a few documents each; they have tests of their own besides.
      const bool slowCell = std::find(std::begin(kEngineCells), std::end(kEngineCells), samples[i].name + ">" + to) !=
                            std::end(kEngineCells);
      // A cell runs if its chain needs no outside engine. One that needs an engine runs only when
      // it is listed in kEngineCells and no engine is missing, so "page.html>pdf" is left out
      // without failing on a machine that lacks the engine it names.
      if (row["engines"].is_null() || (slowCell && row["missing"].is_null())) byTarget[to].push_back(i);
      labels[{i, to}] = row["label"].is_string() ? row["label"].get<std::string>() : "";
    }
  }
  // One conversion of one sample to one target. The sample is an index into the list above, and
  // the job is the number under which the harness reports the result, counted from 1.
  struct cell {
    size_t sample;
    std::string to;
    int job;
    std::string label;
  };
  std::vector<cell> cells;
  lines.clear();
  int job = 0;
  // The map hands out targets in name order. The counter, the cells and the request lines advance
  // together in this loop, which is what makes a cell's job number point at the right result.
  for (auto& [to, list] : byTarget) {
    std::vector<std::string> files;
    ++job;
    for (size_t i : list) {
      files.push_back(h.home + "/" + samples[i].name);
      cells.push_back({i, to, job, labels[{i, to}]});
    }
    lines += kxtest::convStart(files, to, h.home + "/out/" + std::to_string(job));
  }
  // Guards against an empty success: if the offers came back nearly empty, the later checks would
  // have almost nothing to look at and would pass.
  ASSERT_GT(cells.size(), 100u);
  // The job results are read out of err, so nothing from the run that listed the offers should be
  // left in it.
  err.clear();
  (void)h.run(lines, err);
  auto jobs = kxtest::jobResults(err);
  // Each started job has to report before results are looked up by job number and file path. The
  // message is cut to 2000 characters because the output of so many conversions is long.
  ASSERT_EQ(jobs.size(), size_t(job)) << err.substr(0, 2000);

  // Made an array at once, so that with no successful cell the file holds an empty list the
  // checker can loop over, not a null.
  Json manifest = Json::array();
  // Entry k of the manifest describes cells[okCells[k]]. Failed cells leave gaps in the numbering
  // of cells, and this list is what leads from a verdict back to its sample and target.
  std::vector<size_t> okCells;
  std::vector<std::string> refused;
  for (size_t j = 0; j < cells.size(); ++j) {
    const sample& s = samples[cells[j].sample];
    const Json& res = jobs[cells[j].job][h.home + "/" + s.name];
    // A failed conversion never reaches the checker. Failures to vcf and ics are passed over, and
    // the others are collected so that one run lists them all instead of stopping at the first.
    if (res["ok"] != true) {
      // Contacts and events need columns of theirs, which a table of cities has not (their labels say so).
      if (cells[j].to == "vcf" || cells[j].to == "ics") continue;
      refused.push_back(s.name + " -> " + cells[j].to + ": " + res["error"].dump());
      continue;
    }
    Json c;
    c["src"] = h.home + "/" + s.name;
    // The double extension is tested first because the text after the last dot of pack.tar.gz is
    // just "gz". The checker would then not treat the source as an archive and would expect its
    // bytes wrapped whole instead of its members.
    c["srcKind"] = s.name.ends_with(".tar.gz") ? "tar.gz" : s.name.substr(s.name.rfind('.') + 1);
    c["to"] = cells[j].to;
    // The path comes from the job's answer and isn't built from the names: pic.png, pic.bmp and
    // others share a stem and go into one folder when they have the same target.
    c["out"] = res["out"];
    c["words"] = s.words;
    c["recoded"] = s.text;
    // The checker reads the note as a promise: fewer bits or a dropped frame is accepted when the
    // note says so and is an error when it doesn't.
    c["label"] = cells[j].label;
    c["deep"] = s.deep;
    c["frames"] = s.frames;
    // Nested as width, height and a colour triple, the shape the checker unpacks; pic.ppm becomes
    // [16, 8, [255, 0, 0]]. The key is left out when there are no pixels, since its absence is
    // what the checker tests for.
    if (!s.pixels.empty()) c["pixels"] = Json::array({s.pixels[0], s.pixels[1], Json::array({s.pixels[2], s.pixels[3], s.pixels[4]})});
    // These two appends must stay side by side; a cell added to one list and not to the other
    // would shift every later verdict onto the wrong sample.
    manifest.push_back(c);
    okCells.push_back(j);
  }
  // An offer that can never work is a refusal of a right sample.
  EXPECT_TRUE(refused.empty()) << join(refused, "\n");

  ASSERT_TRUE(writeFile(h.home + "/check.py", kChecker).has_value());
  ASSERT_TRUE(writeFile(h.home + "/cells.json", manifest.dump()).has_value());
  auto r = runProcess(ProcSpec{.argv = {"/usr/bin/python3", h.home + "/check.py", h.home + "/cells.json"},
                               .timeout = std::chrono::milliseconds(600000)});
  ASSERT_TRUE(r.has_value());
  // The checker turns an exception in a single cell into a "bad" line and goes on, so a non-zero
  // status means that the script as a whole broke, for instance on an import at its top.
  ASSERT_EQ(r->status, 0) << r->errTail;
  auto verdicts = split(r->out, "\n");
  // At least as many and not exactly as many, because the output ends with a line break and
  // splitting may leave an empty last piece.
  ASSERT_GE(verdicts.size(), okCells.size());
  std::vector<std::string> bad, unchecked;
  for (size_t k = 0; k < okCells.size(); ++k) {
    const cell& c = cells[okCells[k]];
    std::string what = samples[c.sample].name + " -> " + c.to + ": " + verdicts[k];
    // Both lists keep the sample, the target and the checker's words, so a failure can be traced
    // without running the batch again.
    if (verdicts[k].starts_with("bad")) bad.push_back(what);
    else if (verdicts[k].starts_with("unchecked")) unchecked.push_back(what);
  }
  EXPECT_TRUE(bad.empty()) << bad.size() << " wrong \"ok\"s of " << okCells.size() << ":\n" << join(bad, "\n");
  // A format without a reader is printed and doesn't fail the test, which leaves the gap in
  // coverage visible in the log.
  if (!unchecked.empty()) std::cout << "not read back:\n" << join(unchecked, "\n") << "\n";
}

// Container changes that copy the streams: H.264 out of Matroska into AVI needs its start codes, and
// the m4v muxer takes no MP3 (the sound is made AAC); the result lasts as long as the source.
TEST(ConvTruthKxcall, FfmpegCopiesOnlyWhatTheContainerTakes) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  // Both programs are needed: ffmpeg makes the samples, and ffprobe reads the converted files back
  // independently of the program under test.
  if (findOnPath("ffmpeg").empty() || findOnPath("ffprobe").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  struct row {
    const char* name;
    // Chosen to force the two cases: H.264 with AAC in Matroska, and MPEG-4 with MP3 in AVI, whose
    // sound can't go into the m4v as it is.
    std::vector<std::string> codecs;  // how the sample is made
    const char* to;
    const char* audio;  // the sound codec the output must carry
  } rows[] = {
      {"clip.mkv", {"-c:v", "libx264", "-c:a", "aac"}, "avi", "aac"},
      {"clip.avi", {"-c:v", "mpeg4", "-c:a", "libmp3lame"}, "m4v", "aac"},
  };
  std::string lines;
  for (const row& r : rows) {
    // Two generated inputs, a test picture of 64x48 at 10 frames a second and a tone, each 2
    // seconds long. That gives about 20 frames, enough to measure a duration and quick to encode.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                                     "-f", "lavfi", "-i", "sine=duration=2", "-shortest"};
    // ffmpeg applies options to the file that follows them, so the codecs have to come after both
    // inputs and before the output name, whose extension picks the container.
    argv.insert(argv.end(), r.codecs.begin(), r.codecs.end());
    argv.push_back(h.home + "/" + r.name);
    auto made = runProcess(ProcSpec{.argv = argv, .timeout = std::chrono::milliseconds(120000)});
    ASSERT_TRUE(made && made->status == 0) << r.name << (made ? made->errTail : made.error().text());
    // Both jobs share one output folder without clashing, because their targets differ: clip.avi
    // and clip.m4v.
    lines += kxtest::convStart({h.home + "/" + r.name}, r.to, h.home + "/out");
  }
  std::string err;
  (void)h.run(lines, err);
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), std::size(rows)) << err;
  int job = 0;
  for (const row& r : rows) {
    // The counter is raised before use because jobs are numbered from 1, and the rows are walked
    // in the order in which their request lines were written.
    const Json res = jobs[++job][h.home + "/" + r.name];
    // Has to stop the test on failure, since the output path is read from this result right below.
    ASSERT_EQ(res["ok"], true) << r.name << " to " << r.to << ": " << res.dump();
    // With nw=1 ffprobe prints bare key=value lines without section marks. Duration is asked of
    // the container alone and codec_name of each stream, so the text holds one duration line and
    // one codec line a stream.
    auto probe = runProcess(ProcSpec{.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                                              "-of", "default=nw=1", res["out"].get<std::string>()}});
    ASSERT_TRUE(probe && probe->status == 0) << r.name;
    EXPECT_NE(probe->out.find(std::string("codec_name=") + r.audio), std::string::npos) << probe->out;
    auto at = probe->out.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe->out;
    // The 9 is the length of "duration=", and stod stops at the end of the number:
    // "duration=2.000000" gives 2.0. The bounds below leave half a second either way for frame and
    // packet rounding, yet catch a file that lost much of its length.
    double d = std::stod(probe->out.substr(at + 9));
    EXPECT_GT(d, 1.5) << probe->out;
    EXPECT_LT(d, 2.5) << probe->out;
  }
}

// A document that could hold a table but has none: the refusal names the user's file, not the page
// or Markdown an earlier step made of it.
TEST(ConvTruthKxcall, AMissingTableIsOneOfTheUsersFile) {
  kxtest::Harness h;
  if (h.kxcall.empty()) GTEST_SKIP() << "the bridge harness is not built (MQ_BIN_DIR/kxcall)";
  if (findOnPath("pandoc").empty()) GTEST_SKIP() << "pandoc is not installed: no Word document to convert";
  // A heading and a sentence but no table, so both conversions must fail at finding one and not at
  // reading the file.
  ASSERT_TRUE(writeFile(h.home + "/letter.md", "# Dear Anna\n\nNo figures this time.\n").has_value());
  auto r = runProcess(ProcSpec{.argv = {"pandoc", "-o", h.home + "/letter.docx", h.home + "/letter.md"}});
  ASSERT_TRUE(r && r->status == 0);
  std::string err;
  (void)h.run(kxtest::convStart({h.home + "/letter.docx"}, "csv", h.home + "/out") +
                  kxtest::convStart({h.home + "/letter.md"}, "csv", h.home + "/out"),
              err);
  // The two request lines are sent in one run, the Word document first, so its result is job 1 and
  // the Markdown file's is job 2.
  auto jobs = kxtest::jobResults(err);
  ASSERT_EQ(jobs.size(), 2u) << err;
  const Json docx = jobs[1][h.home + "/letter.docx"], md = jobs[2][h.home + "/letter.md"];
  EXPECT_EQ(docx["ok"], false);
  // The Word document reaches CSV by way of an HTML page, and it is the second step that finds no
  // table. The message must still name letter.docx, the file the user chose.
  EXPECT_EQ(docx["error"], "no table found in letter.docx") << docx.dump();
  EXPECT_EQ(md["error"], "no table found in the Markdown") << md.dump();
  // Both jobs would write this same name, so one check shows that neither left an empty or partial
  // table behind.
  EXPECT_FALSE(pathExists(h.home + "/out/letter.csv"));
}

}  // namespace
}  // namespace mq
